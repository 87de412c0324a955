"""End to end over a secured bus: the real miner binary with TLS and a password against a real
nats-server, the options and the variable that carry them, and a console that never shows
a secret."""

import re
import signal
import unittest

from harness import Miner, NatsServer, WithCertificates, bus, jobs, logged, next_on, tls_options, verify

EASY = 1000
PASSWORD = "p@ss:w/rd"
ENCODED = "p%40ss%3Aw%2Frd"


class SecureMiner(WithCertificates, unittest.TestCase):
    def server(self, options):
        server = NatsServer(options)
        self.addCleanup(server.stop)
        return server

    def miner(self, args, env=None):
        miner = Miner(args, env=env)
        self.addCleanup(miner.kill)
        return miner

    def assert_no_secret(self, miner, *secrets):
        for line in miner.lines:
            for secret in secrets:
                self.assertNotIn(secret, line)

    def test_mines_over_tls_with_the_password_from_the_environment(self):
        server = self.server(tls_options(self.certs) + ["--user", "pool", "--pass", PASSWORD])
        address = "127.0.0.1:%d" % server.port
        miner = self.miner(["--tls-ca", self.certs.ca, "--id", "rig-tls", "--wallet", "W1", "--stats", "600"],
                           env={"DREVIK_NATS_URL": "tls://pool:%s@%s" % (ENCODED, address)})
        miner.wait_for(r"^\[NATS\] Connected: %s$" % re.escape(address))
        server.wait_subscribed()
        link = [c for c in server.connections() if c.get("name") == "drevik-miner"]
        self.assertTrue(link[0].get("tls_version"), link)

        pool = bus.connect("tls://pool:%s@%s" % (ENCODED, address), name="e2e-pool", tls_ca=self.certs.ca)
        self.addCleanup(pool.close)
        pool.subscribe(jobs.RESULT_SUBJECT)
        pool.flush()
        job = jobs.make_job(900, EASY)
        pool.publish(jobs.JOB_SUBJECT, jobs.job_payload(job))
        pool.flush()
        result, reason = verify.verify_result(next_on(pool, jobs.RESULT_SUBJECT, 60), job, "rig-tls")
        self.assertIsNone(reason)

        status, _ = miner.interrupt(signal.SIGINT)
        self.assertEqual(status, 0, miner.text())
        self.assertEqual(len(miner.matching(logged("INFO", r"  tls://pool:\*\*\*@%s$" % re.escape(address)))), 1)
        self.assert_no_secret(miner, PASSWORD, ENCODED)

    def test_wrong_password_and_plain_server_fail_clearly_without_showing_a_secret(self):
        secured = self.server(["--user", "pool", "--pass", PASSWORD])
        plain = self.server([])
        wrong = "nats://pool:wr0ng-secret@127.0.0.1:%d" % secured.port
        downgrade = "tls://pool:%s@127.0.0.1:%d" % (ENCODED, plain.port)
        miner = self.miner(["--nats", wrong + "," + downgrade, "--stats", "600"])
        miner.wait_for(r"^\[NATS\] Failed: 127\.0\.0\.1:%d \(-ERR 'Authorization Violation'\)$" % secured.port)
        miner.wait_for(r"^\[NATS\] Failed: 127\.0\.0\.1:%d \(tls:// but the server does not offer TLS\)$"
                       % plain.port)
        miner.wait_for(r"^\[NATS\] All servers failed, retrying in 3s\.\.\.$")
        status, _ = miner.interrupt(signal.SIGINT)
        self.assertEqual(status, 0, miner.text())
        self.assertEqual(len(miner.matching(logged("INFO", r"  nats://pool:\*\*\*@127\.0\.0\.1:%d$" % secured.port))), 1)
        self.assertEqual(len(miner.matching(logged("INFO", r"  tls://pool:\*\*\*@127\.0\.0\.1:%d$" % plain.port))), 1)
        self.assert_no_secret(miner, "wr0ng-secret", PASSWORD, ENCODED)
        self.assertFalse(miner.matching(r"^\[NATS\] Connected"))

    def test_a_secret_cut_by_an_unencoded_comma_is_not_shown(self):
        server = self.server([])
        miner = self.miner(["--gpus", "", "--stats", "600",
                            "--nats", "nats://pool:s3cr,et@127.0.0.1:%d" % server.port])
        miner.wait_for(r"^\[NATS\] Connecting to 127\.0\.0\.1:%d\.\.\.$" % server.port)
        status, _ = miner.interrupt(signal.SIGINT)
        self.assertEqual(status, 0, miner.text())
        listed = miner.wait_for(logged("INFO", r"NATS: 2 server\(s\)$"))
        self.assertRegex(miner.lines[listed + 1], logged("INFO", r"  nats://pool:\*\*\*$"))
        self.assertRegex(miner.lines[listed + 2], logged("INFO", r"  \*\*\*@127\.0\.0\.1:%d$" % server.port))
        self.assert_no_secret(miner, "s3cr", "et@")

    def test_unusable_tls_files_stop_the_start(self):
        missing = self.directory.name + "/missing.pem"
        cases = [
            (["--tls-ca", missing], r"^\[NATS\] TLS set-up failed: cannot use CA file %s: No such file or directory$"
             % re.escape(missing)),
            (["--tls-cert", self.certs.client_cert], r"^--tls-cert and --tls-key go together$"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                miner = self.miner(args)
                self.assertEqual(miner.wait_exit(30), 1, miner.text())
                self.assertTrue(miner.matching(line), miner.text())
                self.assertFalse(miner.matching(r"^\[NATS\] Connecting"))


if __name__ == "__main__":
    unittest.main()
