"""An exchange behind nghttpx, a TLS frontend speaking HTTP/2: the sweep
negotiates HTTP/2, carries every request as a stream of one connection, and
writes the same bytes as against the exchange itself."""

import tempfile
import unittest

from e2e.harness import FakeExchange, NghttpxFront, sweep_bytes

MARKET = {"market": {"seed": 13, "symbols": 3, "extra_instruments": False}}


class Http2FrontTest(unittest.TestCase):
    def test_one_http2_connection_and_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as tmp, FakeExchange(MARKET) as ex:
            direct = sweep_bytes(ex, tmp, "direct")
            with NghttpxFront(ex) as front:
                fronted = sweep_bytes(front, tmp, "front")
                connections = front.accepted_connections()
                access = front.access_log()
        self.assertGreater(len(direct[1]), 0, "the market should trade")
        self.assertEqual(fronted, direct)
        self.assertEqual(connections, 1)
        self.assertEqual(len(access), 1 + 3 * 7)  # instrument list and every series
        self.assertEqual({(a["alpn"], a["status"]) for a in access}, {("h2", 200)})
        self.assertEqual(len({a["remote_port"] for a in access}), 1)


if __name__ == "__main__":
    unittest.main()
