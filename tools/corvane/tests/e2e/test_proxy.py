"""Proxies from the environment: HTTPS_PROXY (or https_proxy) carries every
request through an HTTP CONNECT tunnel, and NO_PROXY (or no_proxy) exempts
the hosts it names."""

import json
import select
import socket
import socketserver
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


if __name__ == "__main__":
    unittest.main()
