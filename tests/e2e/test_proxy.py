"""Proxies from the environment: HTTPS_PROXY (or https_proxy) carries every
request through an HTTP CONNECT tunnel, and NO_PROXY (or no_proxy) exempts
the hosts it names. An https:// proxy is verified like the exchange."""

import json
import os
import select
import socket
import socketserver
import ssl
import tempfile
import threading
import unittest

from e2e.harness import FakeExchange, run_corvane


class TunnelHandler(socketserver.BaseRequestHandler):
    """Answers one CONNECT to 127.0.0.1 and relays bytes both ways."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.server.seen.append(line)
        method, target, _ = line.split(" ", 2)
        host, port = target.rsplit(":", 1)
        if method != "CONNECT" or host != "127.0.0.1":
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        with socket.create_connection((host, int(port))) as upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            ends = [self.request, upstream]
            while True:
                # A TLS end may hold decrypted bytes that select cannot see.
                readable = [e for e in ends if getattr(e, "pending", lambda: 0)()]
                if not readable:
                    readable, _, _ = select.select(ends, [], [], 30)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)


class TunnelProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), TunnelHandler)
        self.seen = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def __exit__(self, *exc):
        self.shutdown()
        return super().__exit__(*exc)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class TlsTunnelProxy(TunnelProxy):
    """The same tunnel behind TLS, presenting one of the fake exchange's
    certificates."""

    def __init__(self, cert_dir, cert_name):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(cert_dir, cert_name + ".pem"),
                                 os.path.join(cert_dir, cert_name + ".key"))
        super().__init__()

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(30)
        return self.tls.wrap_socket(sock, server_side=True), addr

    @property
    def url(self):
        return "https://127.0.0.1:%d" % self.server_address[1]


class ProxyTest(unittest.TestCase):
    def test_proxy_from_the_environment(self):
        market = {"market": {"seed": 8, "symbols": 1, "extra_instruments": False}}
        with FakeExchange(market) as ex, TunnelProxy() as proxy, \
                tempfile.TemporaryDirectory() as tmp:
            target = "CONNECT 127.0.0.1:%d HTTP/1.1" % ex.port
            cases = [
                ({"HTTPS_PROXY": proxy.url}, [target]),
                ({"https_proxy": proxy.url}, [target]),
                ({"HTTPS_PROXY": proxy.url, "NO_PROXY": "127.0.0.1"}, []),
                ({"HTTPS_PROXY": proxy.url, "no_proxy": "localhost,127.0.0.1"}, []),
                # Only the HTTPS proxy variables count.
                ({"ALL_PROXY": proxy.url, "HTTP_PROXY": proxy.url}, []),
            ]
            for env, tunnels in cases:
                proxy.seen.clear()
                rc, out, err = run_corvane(["-out", "r.jsonl"], ex, cwd=tmp, env_extra=env)
                self.assertEqual(rc, 0, (env, err))
                self.assertEqual(json.loads(out)["combos"], 7 * 24, env)
                # One tunnel serves the instrument list and every candle request.
                self.assertEqual(proxy.seen, tunnels, env)

    def test_https_proxy_is_verified_with_the_exchange_trust(self):
        # SSL_CERT_FILE names the test CA: it vouches for the proxy's
        # certificate as for the exchange's, and the rogue one is refused.
        market = {"market": {"seed": 8, "symbols": 1, "extra_instruments": False}}
        with FakeExchange(market) as ex, tempfile.TemporaryDirectory() as tmp:
            for cert, want_rc, want_tunnels in (("server", 0, 1), ("rogue", 2, 0)):
                with TlsTunnelProxy(ex.cert_dir, cert) as proxy:
                    rc, _, err = run_corvane(["-out", "r.jsonl"], ex, cwd=tmp,
                                             env_extra={"HTTPS_PROXY": proxy.url})
                    self.assertEqual(rc, want_rc, (cert, err))
                    self.assertEqual(len(proxy.seen), want_tunnels, cert)


if __name__ == "__main__":
    unittest.main()
