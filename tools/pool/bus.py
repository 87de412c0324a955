"""A blocking face on nats-py for the pool simulator and the tests: the asyncio client runs on a
thread of its own, and received messages wait in a queue, each subject's in arrival order."""

import asyncio
import collections
import logging
import queue
import ssl
import threading
import urllib.parse

from nats import errors as nats_errors
from nats.aio.client import Client
from nats.js import api as js_api
from nats.js import errors as js_errors

# The pool and the tests speak their own lines; nats-py's logger would add tracebacks, and
# asyncio warns about every TLS connection that the server closes.
logging.getLogger("nats").setLevel(logging.CRITICAL)
logging.getLogger("asyncio").setLevel(logging.CRITICAL)

# `ack`, for a message a stream stored: tells the stream the pool is done with it (call it after
# handling the message; None for messages read as they pass).
Message = collections.namedtuple("Message", "subject payload reply ack", defaults=(None,))

# A stream's duplicate window: a result sent again within it (after a lost acknowledgement) is
# stored once.
DUPLICATE_WINDOW_SECONDS = 120


class BusError(Exception):
    pass


class Endpoint(collections.namedtuple("Endpoint", "url user password token")):
    """A server URL split from its credentials, which are percent-decoded."""

    @property
    def display(self):
        """The URL as it may be shown: the secrets masked."""
        parts = urllib.parse.urlsplit(self.url)
        if self.user is not None:
            return parts._replace(netloc="%s:***@%s" % (urllib.parse.quote(self.user, safe=""), parts.netloc)).geturl()
        if self.token is not None:
            return parts._replace(netloc="***@" + parts.netloc).geturl()
        return self.url


def parse_endpoint(url):
    """`nats://user:password@host:port`, `nats://token@host:port`, or a URL without secrets."""
    parts = urllib.parse.urlsplit(url if "://" in url else "nats://" + url)
    if parts.scheme not in ("nats", "tls"):
        raise BusError("unsupported scheme %r (nats:// or tls://)" % parts.scheme)
    userinfo, at, hostport = parts.netloc.rpartition("@")
    if not hostport:
        raise BusError("no host in the server URL")
    bare = parts._replace(netloc=hostport).geturl()
    if not at:
        return Endpoint(bare, None, None, None)
    name, colon, password = userinfo.partition(":")
    name = urllib.parse.unquote(name)
    if colon:
        return Endpoint(bare, name, urllib.parse.unquote(password), None)
    return Endpoint(bare, None, None, name)


def tls_context(ca=None, cert=None, key=None):
    """Verifying client context: the system's authorities or `ca`, host names checked, TLS 1.2 at
    least, and a client certificate when `cert` is given."""
    try:
        context = ssl.create_default_context(cafile=ca)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        if cert:
            context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as error:
        raise BusError("TLS set-up failed: %s" % error) from None
    return context


class _TlsOnlyClient(Client):
    """nats-py goes on in plain text when a tls:// server does not offer TLS. Refuse that
    before anything, credentials included, is sent (on reconnecting too: nats-py's kind of
    error, so that it goes on trying)."""

    async def _process_info(self, info, initial_connection=False):
        if initial_connection and not info.get("tls_required"):
            raise nats_errors.Error("nats: the server does not offer TLS; not connecting in plain text")
        await super()._process_info(info, initial_connection=initial_connection)


class Bus:
    """One connection. Calls block until nats-py has done them; failures raise BusError."""

    def __init__(self):
        self.messages = queue.Queue()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="nats-py", daemon=True)
        self.thread.start()
        self.client = None
        self.closing = False

    def _run(self, coroutine, timeout):
        future = asyncio.run_coroutine_threadsafe(coroutine, self.loop)
        try:
            return future.result(timeout)
        except BusError:
            raise
        except Exception as error:  # nats-py's, ssl's and OSError alike: the caller sees one kind
            future.cancel()
            raise BusError(str(error) or type(error).__name__) from None

    def _open(self, endpoint, name, tls, reconnect, on_event, timeout):
        async def report(text):
            # A failed first attempt raises instead, and closing is no news.
            if on_event and self.client is not None and not self.closing:
                on_event(text)

        failures = []

        async def on_error(error):
            failures.append(error)
            await report("error: %s" % error)

        async def on_disconnected():
            await report("disconnected")

        async def on_reconnected():
            await report("reconnected to %s" % endpoint.display)

        async def on_closed():
            self.messages.put(None)  # wakes a reader

        async def connect():
            client = (_TlsOnlyClient if tls is not None else Client)()
            try:
                await client.connect(
                    servers=[endpoint.url], name=name, user=endpoint.user, password=endpoint.password,
                    token=endpoint.token, tls=tls, connect_timeout=timeout, allow_reconnect=False,
                    max_reconnect_attempts=1, reconnect_time_wait=0.5, error_cb=on_error,
                    disconnected_cb=on_disconnected, reconnected_cb=on_reconnected, closed_cb=on_closed)
            except BaseException as error:
                # nats-py leaves the failed attempt's socket open (its close() can wait for a
                # TLS shutdown that never comes).
                if client._transport is not None:
                    client._transport.close()
                if isinstance(error, nats_errors.NoServersError) and failures:
                    raise BusError(str(failures[-1]) or type(failures[-1]).__name__) from None
                raise
            # Few attempts at first, so that a refusal reaches the caller with its reason;
            # endless reconnection (when asked for) only once connected.
            client.options["allow_reconnect"] = reconnect
            client.options["max_reconnect_attempts"] = -1
            return client

        self.client = self._run(connect(), timeout + 1)

    def subscribe(self, subject):
        async def deliver(msg):
            self.messages.put(Message(msg.subject, msg.data, msg.reply))

        self._run(self.client.subscribe(subject, cb=deliver), 5)

    def publish(self, subject, payload, reply=""):
        if isinstance(payload, str):
            payload = payload.encode()
        self._run(self.client.publish(subject, payload, reply=reply), 5)

    def bind_stream(self, name, subjects, replicas=1):
        """Creates the stream that stores `subjects` (file storage, the duplicate window above),
        or binds to it when it exists. False when the server runs no JetStream."""
        async def bind():
            js = self.client.jetstream()
            try:
                await js.stream_info(name)
                return True
            except js_errors.NotFoundError:
                pass
            except (nats_errors.NoRespondersError, js_errors.ServiceUnavailableError, nats_errors.TimeoutError):
                return False
            await js.add_stream(js_api.StreamConfig(
                name=name, subjects=subjects, storage=js_api.StorageType.FILE, num_replicas=replicas,
                duplicate_window=DUPLICATE_WINDOW_SECONDS))
            return True

        return self._run(bind(), 10)

    def read_stream(self, stream, durable):
        """What `stream` stores, through the durable consumer `durable`, into the message queue
        with an `ack` each: the consumer remembers what was acknowledged, so a reader that was away
        goes on where it stopped."""
        async def start():
            js = self.client.jetstream()
            await js.add_consumer(stream, js_api.ConsumerConfig(
                durable_name=durable, ack_policy=js_api.AckPolicy.EXPLICIT, ack_wait=30))
            subscription = await js.pull_subscribe_bind(durable, stream)

            async def pull():
                while not self.closing:
                    try:
                        batch = await subscription.fetch(16, timeout=0.5)
                    except nats_errors.TimeoutError:
                        continue
                    except Exception:  # the connection is going: the reconnection brings it back
                        await asyncio.sleep(0.2)
                        continue
                    for msg in batch:
                        self.messages.put(Message(msg.subject, msg.data, msg.reply, self._acker(msg)))

            self.loop.create_task(pull())

        self._run(start(), 10)

    def stored(self, stream):
        """Every message `stream` holds, in order, as (subject, Nats-Msg-Id, payload bytes)."""
        async def read():
            js = self.client.jetstream()
            state = (await js.stream_info(stream)).state
            found = []
            for seq in range(state.first_seq, state.last_seq + 1) if state.messages else ():
                try:
                    msg = await js.get_msg(stream, seq)
                except js_errors.NotFoundError:
                    continue
                found.append((msg.subject, (msg.headers or {}).get("Nats-Msg-Id"), msg.data))
            return found

        return self._run(read(), 30)

    def _acker(self, msg):
        def ack():
            try:
                self._run(msg.ack(), 5)
            except BusError:
                pass  # not acknowledged: the stream delivers it again
        return ack

    def flush(self, timeout=5.0):
        """Round trip to the server: everything sent before has been processed by it."""
        self._run(self.client.flush(timeout), timeout + 1)

    def request(self, subject, payload=b"", timeout=5.0):
        """Payload of the answer; BusError when none comes within `timeout` seconds."""
        return self._run(self.client.request(subject, payload, timeout=timeout), timeout + 1).data

    def next_message(self, timeout):
        """The next Message (subject, payload bytes, reply subject), or None after `timeout`
        seconds. BusError once the connection is closed and nothing is left to read."""
        try:
            item = self.messages.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None
        if item is None:
            self.messages.put(None)
            raise BusError("connection closed")
        return item

    def close(self):
        if self.loop.is_closed():
            return
        self.closing = True
        if self.client is not None and not self.client.is_closed:
            try:
                self._run(self.client.close(), 5)
            except BusError:
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        if not self.loop.is_running():
            self.loop.close()


def connect(url, name="pool-sim", tls_ca=None, tls_cert=None, tls_key=None, reconnect=False,
            on_event=None, timeout=5.0):
    """A connected Bus. TLS is used, and required, for a tls:// URL or any TLS file; a server
    that asks for TLS gets it with the system's authorities. `on_event(text)` hears about
    errors, disconnections and reconnections (on the client's thread)."""
    endpoint = parse_endpoint(url)
    wants_tls = endpoint.url.startswith("tls://") or any((tls_ca, tls_cert, tls_key))
    if (tls_cert is None) != (tls_key is None):
        raise BusError("a client certificate needs both its certificate and its key file")
    tls = tls_context(tls_ca, tls_cert, tls_key) if wants_tls else None
    bus = Bus()
    try:
        bus._open(endpoint, name, tls, reconnect, on_event, timeout)
    except BusError:
        bus.close()
        raise
    return bus
