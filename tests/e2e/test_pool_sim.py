"""The pool simulator as a process against a real nats-server: it answers a miner's request for
the current job with that job's own bytes, and it works over a TLS link with a password
without ever showing the secret."""

import json
import signal
import time
import unittest

from harness import NatsServer, PoolSim, WithCertificates, bus, jobs, next_on, subscriber, tls_options

SUMMARY = r"^\[pool\] 0 block\(s\) accepted, 0 message\(s\) rejected$"


class PoolSimTestCase(unittest.TestCase):
    def start_pool(self, *args):
        pool = PoolSim(list(args) + ["--duration", "60"])
        self.addCleanup(pool.kill)
        return pool

    def wait_subscribed(self, server):
        deadline = time.monotonic() + 20
        while len(server.subscriptions_of("pool-sim")) < 4:
            self.assertLess(time.monotonic(), deadline, "the pool has not subscribed")
            time.sleep(0.05)

    def stop(self, pool):
        status, _ = pool.interrupt(signal.SIGTERM)
        self.assertEqual(status, 0, pool.text())
        self.assertRegex(pool.lines[-1], SUMMARY)


class JobRequest(PoolSimTestCase):
    def setUp(self):
        self.server = NatsServer()
        self.addCleanup(self.server.stop)

    def subscriber(self, *subjects):
        conn = subscriber(self.server, *subjects)
        self.addCleanup(conn.close)
        return conn

    def test_answer_is_the_published_job(self):
        conn = self.subscriber(jobs.JOB_SUBJECT, jobs.CONFIG_SUBJECT)
        pool = self.start_pool("--nats", self.server.url, "--share-divisor", "1024", "--height", "40")
        first = dict(conn.next_message(20)[:2] for _ in range(2))
        self.assertEqual(first[jobs.CONFIG_SUBJECT], b'{"share_divisor":1024}')
        published = first[jobs.JOB_SUBJECT]
        self.assertEqual(conn.request(jobs.JOB_REQUEST_SUBJECT), published)
        # The divisor goes out again for the miner that asked.
        self.assertEqual(next_on(conn, jobs.CONFIG_SUBJECT, 5), b'{"share_divisor":1024}')
        pool.wait_for(r"^\[pool\] job request: sent h=40$", timeout=5)
        self.stop(pool)

    def test_requests_are_answered_with_the_current_job_and_make_none(self):
        pool = self.start_pool("--nats", self.server.url)
        self.wait_subscribed(self.server)
        conn = self.subscriber()
        answer = conn.request(jobs.JOB_REQUEST_SUBJECT)
        self.assertEqual(json.loads(answer)["height"], 1000)
        self.assertEqual(conn.request(jobs.JOB_REQUEST_SUBJECT), answer, "a second job was made")
        self.stop(pool)

    def test_server_restart_is_survived(self):
        pool = self.start_pool("--nats", self.server.url)
        self.wait_subscribed(self.server)
        conn = self.subscriber()
        before = conn.request(jobs.JOB_REQUEST_SUBJECT)
        conn.close()
        self.server.stop()
        pool.wait_for(r"^\[pool\] bus disconnected$", timeout=10)
        self.server.start()
        pool.wait_for(r"^\[pool\] bus reconnected to nats://127\.0\.0\.1:%d$" % self.server.port, timeout=20)
        self.wait_subscribed(self.server)
        self.assertEqual(self.subscriber().request(jobs.JOB_REQUEST_SUBJECT), before)
        self.stop(pool)


class SecureLink(WithCertificates, PoolSimTestCase):
    PASSWORD = "Pw-9x7!q"

    def test_mutual_tls_and_password(self):
        c = self.certs
        server = NatsServer(tls_options(c, verify_clients=True) + ["--user", "pool", "--pass", self.PASSWORD])
        self.addCleanup(server.stop)
        url = "tls://pool:%s@127.0.0.1:%d" % ("Pw-9x7%21q", server.port)
        client_tls = ["--tls-ca", c.ca, "--tls-cert", c.client_cert, "--tls-key", c.client_key]

        refused = self.start_pool("--nats", url.replace("%21q", "%21r"), *client_tls)
        refused.wait_for(r"^\[pool\] cannot connect to tls://pool:\*\*\*@127\.0\.0\.1:%d: "
                         r"nats: 'Authorization Violation'; trying again$" % server.port, timeout=20)
        status, _ = refused.interrupt(signal.SIGTERM)
        self.assertEqual(status, 1)

        pool = self.start_pool("--nats", url, *client_tls)
        pool.wait_for(r"^\[pool\] connected to tls://pool:\*\*\*@127\.0\.0\.1:%d$" % server.port, timeout=20)
        self.wait_subscribed(server)
        link = [conn for conn in server.connections() if conn.get("name") == "pool-sim"]
        self.assertTrue(link[0].get("tls_version"), link)

        conn = bus.connect(url, name="miner-side", tls_ca=c.ca, tls_cert=c.client_cert, tls_key=c.client_key)
        self.addCleanup(conn.close)
        job = json.loads(conn.request(jobs.JOB_REQUEST_SUBJECT))
        self.assertEqual(job["height"], 1000)
        self.stop(pool)
        for process in (refused, pool):
            self.assertNotIn("9x7", process.text())


    def test_no_plain_text_on_reconnecting(self):
        c = self.certs
        server = NatsServer(tls_options(c) + ["--auth", "t0ken"])
        self.addCleanup(server.stop)
        pool = self.start_pool("--nats", "tls://t0ken@127.0.0.1:%d" % server.port, "--tls-ca", c.ca)
        self.wait_subscribed(server)
        server.stop()
        server.options = ["--auth", "t0ken"]
        server.start()
        pool.wait_for(r"^\[pool\] bus error: nats: the server does not offer TLS; not connecting in plain text$",
                      timeout=20)
        self.assertEqual(server.subscriptions_of("pool-sim"), [])
        server.stop()
        server.options = tls_options(c) + ["--auth", "t0ken"]
        server.start()
        pool.wait_for(r"^\[pool\] bus reconnected to tls://\*\*\*@127\.0\.0\.1:%d$" % server.port, timeout=20)
        self.wait_subscribed(server)
        self.stop(pool)
        self.assertNotIn("t0ken", pool.text())


if __name__ == "__main__":
    unittest.main()
