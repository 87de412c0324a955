"""The TLS and authentication fixtures against a real nats-server, through the pool's own
client: each server set-up lets the right client in over the kind of link it asks for, and
turns the wrong ones away with a reason."""

import unittest

from harness import NatsServer, WithCertificates, bus, tls_options

SUBJECT = "secure.echo"


def round_trip(conn):
    conn.subscribe(SUBJECT)
    conn.publish(SUBJECT, b"through")
    conn.flush()
    return conn.next_message(5)


class SecureBusTest(WithCertificates, unittest.TestCase):
    def check(self, options, cases):
        """`cases`: (name, URL with {} for the port, connect keywords, None to pass or the text
        the failure names)."""
        server = NatsServer(options)
        self.addCleanup(server.stop)
        for name, url, kwargs, failure in cases:
            with self.subTest(name):
                address = url.format(server.port)
                if failure is not None:
                    with self.assertRaises(bus.BusError) as caught:
                        bus.connect(address, name=name, **kwargs).close()
                    self.assertIn(failure, str(caught.exception))
                    continue
                conn = bus.connect(address, name=name, **kwargs)
                try:
                    self.assertEqual(round_trip(conn)[:2], (SUBJECT, b"through"))
                    link = [c for c in server.connections() if c.get("name") == name]
                    self.assertEqual(len(link), 1)
                    self.assertEqual(bool(link[0].get("tls_version")), "--tls" in options, link[0])
                finally:
                    conn.close()

    def test_server_tls(self):
        c = self.certs
        self.check(tls_options(c), [
            ("tls-url", "tls://127.0.0.1:{}", dict(tls_ca=c.ca), None),
            ("upgrade-on-tls-required", "nats://127.0.0.1:{}", dict(tls_ca=c.ca), None),
            ("localhost-name", "tls://localhost:{}", dict(tls_ca=c.ca), None),
            ("system-authorities", "tls://127.0.0.1:{}", {}, "certificate verify failed"),
            ("wrong-authority", "tls://127.0.0.1:{}", dict(tls_ca=c.other_ca), "certificate verify failed"),
        ])

    def test_certificate_for_another_host(self):
        c = self.certs
        self.check(tls_options(c, c.wrong_host_cert, c.wrong_host_key), [
            ("wrong-host", "tls://127.0.0.1:{}", dict(tls_ca=c.ca), "IP address mismatch"),
        ])

    def test_mutual_tls(self):
        c = self.certs
        self.check(tls_options(c, verify_clients=True), [
            ("with-client-cert", "tls://127.0.0.1:{}", dict(tls_ca=c.ca, tls_cert=c.client_cert, tls_key=c.client_key), None),
            ("without-client-cert", "tls://127.0.0.1:{}", dict(tls_ca=c.ca), ""),
        ])

    def test_user_and_password(self):
        self.check(["--user", "pool", "--pass", "p@ss:w/rd"], [
            ("right-password", "nats://pool:p%40ss%3Aw%2Frd@127.0.0.1:{}", {}, None),
            ("wrong-password", "nats://pool:nope@127.0.0.1:{}", {}, "Authorization Violation"),
            ("no-password", "nats://127.0.0.1:{}", {}, "Authorization Violation"),
            ("plain-server-behind-tls-url", "tls://pool:p%40ss%3Aw%2Frd@127.0.0.1:{}", dict(tls_ca=self.certs.ca),
             "does not offer TLS"),
        ])

    def test_token(self):
        self.check(["--auth", "s3cret"], [
            ("right-token", "nats://s3cret@127.0.0.1:{}", {}, None),
            ("wrong-token", "nats://guess@127.0.0.1:{}", {}, "Authorization Violation"),
        ])

    def test_tls_with_password(self):
        c = self.certs
        self.check(tls_options(c) + ["--user", "pool", "--pass", "pw"], [
            ("tls-and-password", "tls://pool:pw@127.0.0.1:{}", dict(tls_ca=c.ca), None),
            ("tls-wrong-password", "tls://pool:no@127.0.0.1:{}", dict(tls_ca=c.ca), "Authorization Violation"),
        ])


class EndpointTest(unittest.TestCase):
    def test_credentials_are_split_decoded_and_masked(self):
        cases = [
            ("nats://127.0.0.1:4222", ("nats://127.0.0.1:4222", None, None, None), "nats://127.0.0.1:4222"),
            ("tls://u%40x:p%3Aw@h:1", ("tls://h:1", "u@x", "p:w", None), "tls://u%40x:***@h:1"),
            ("nats://t%2Fk@h:1", ("nats://h:1", None, None, "t/k"), "nats://***@h:1"),
            ("127.0.0.1:4222", ("nats://127.0.0.1:4222", None, None, None), "nats://127.0.0.1:4222"),
        ]
        for url, parts, shown in cases:
            with self.subTest(url):
                endpoint = bus.parse_endpoint(url)
                self.assertEqual(tuple(endpoint), parts)
                self.assertEqual(endpoint.display, shown)
        for bad in ("ftp://h:1", "nats://u:p@"):
            with self.subTest(bad), self.assertRaises(bus.BusError):
                bus.parse_endpoint(bad)


if __name__ == "__main__":
    unittest.main()
