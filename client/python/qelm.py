"""Qelm Logger client for Python: send log records to the logger on this
machine and, optionally, to the logger on another one.

    import qelm
    log = qelm.Logger()              # or qelm.Logger("HOST"), "HOST:PORT", "tls:HOST"
    log.printf("started, %d items\n", 42)
    log.close()

or, through the logging module:

    import logging, qelm
    logging.getLogger().addHandler(qelm.Handler())

One file, the standard library only.  It follows the rules of the C client
(docs/wire.md, docs/client.md): the same pipe names, runtime directory and
port, one message per record, the record laid out as the user name
($TALVUSER, else "USER") and a zero byte, the process id and the id of the
thread that opened the client (16-bit little-endian), the text and a zero
byte, each line feed of name and text sent as carriage return and line feed.
A record holds at most 512 bytes; a longer text is cut to fit.  Nothing is
reported when no logger runs: the records then go nowhere until close();
why() says what a failed open met.  A server named "tls:HOST[:PORT]" (or
any server with QELM_TLS=1) is spoken to over TLS, with the C client's
files: QELM_TLS_CA, QELM_TLS_CLIENT_CERT and QELM_TLS_CLIENT_KEY.
"""

import logging
import os
import select
import socket
import ssl
import stat
import struct
import sys
import threading
import time
import weakref

__all__ = ["Logger", "Handler", "LOCAL", "REMOTE", "PIPE_NAME",
           "NO_LOGGER", "NO_ANSWER", "FULL", "REFUSED", "NAME_UNKNOWN",
           "PEER_TLS", "PEER_PLAIN", "TLS_FAILED", "CLOSED", "BAD_NAME"]

PIPE_NAME = "\\PIPE\\QELM\\SERVER\\LOGGER"
LOCAL = 1          # streams(): the pipe on this machine is open
REMOTE = 2         # streams(): the pipe on the server is open
RECORD_SIZE = 512  # bytes of a record before line feeds are doubled
NAME_SIZE = 260    # bytes of a pipe name with its zero byte
DEFAULT_PORT = 7415
OPEN_DEADLINE = 2.0  # seconds an open waits for an instance to take it

# Why an open failed (why()), as the C client's QELM_WHY_* numbers.
NO_LOGGER, NO_ANSWER, FULL, REFUSED, NAME_UNKNOWN = 1, 2, 3, 4, 5
PEER_TLS, PEER_PLAIN, TLS_FAILED, CLOSED, BAD_NAME = 6, 7, 8, 9, 10

# The logger's one byte: taken, or why not (docs/wire.md).
_ANSWERS = {b"\x02": FULL, b"\x03": REFUSED, b"\x15": PEER_TLS, b"\x16": PEER_TLS}


class _Failed(Exception):
    """An open that did not get through: cause, and the TLS reason."""

    def __init__(self, cause, why=""):
        Exception.__init__(self, cause)
        self.cause = cause
        self.why = why

# ---- identity ----------------------------------------------------------------

_ids_lock = threading.Lock()
_ids = threading.local()
_next_id = [2]  # the main thread is 1, as in the C client's platform


def _thread_id():
    """The calling thread's 16-bit id: 1 for the main thread, the others
    numbered from 2 in the order they first ask."""
    tid = getattr(_ids, "tid", None)
    if tid is None:
        if threading.current_thread() is threading.main_thread():
            tid = 1
        else:
            with _ids_lock:
                tid = _next_id[0]
                _next_id[0] = tid + 1 if tid < 0xFFFF else 2
        _ids.tid = tid
    return tid


def _fold(name):
    return "".join(c.upper() if "a" <= c <= "z" else c for c in name)


# ---- where the logger is -----------------------------------------------------


def _runtime_dir():
    """R, when it is a directory of this user's that nobody else may write;
    else None (no logger can be trusted there)."""
    own = os.environ.get("QELM_RUNTIME_DIR")
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if own:
        d = own
    elif xdg:
        d = os.path.join(xdg, "qelm")
    else:
        d = "/tmp/qelm-%d" % os.geteuid()
    d = d.rstrip("/") or "/"
    try:
        st = os.lstat(d)
    except OSError:
        return None
    if (not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid()
            or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)):
        return None
    return d


def _socket_path(pipe_name):
    parts = pipe_name.replace("/", "\\").lstrip("\\").split("\\")
    if any(p in ("", ".", "..") for p in parts):
        return None
    r = _runtime_dir()
    return None if r is None else os.path.join(r, *[_fold(p) for p in parts])


def _split_host_port(text):
    """("HOST", "PORT" or None) from HOST, HOST:PORT or [V6]:PORT; None when
    malformed."""
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            return None
        host, rest = text[1:close], text[close + 1:]
        if rest and not rest.startswith(":"):
            return None
        port = rest[1:] if rest else None
    elif text.count(":") == 1:
        host, port = text.split(":")
    else:
        host, port = text, None  # a bare IPv6 address has several colons
    if port is not None and not port.isdigit():
        return None
    return host, port


def _default_port():
    try:
        port = int(os.environ.get("QELM_PORT", ""))
    except ValueError:
        return DEFAULT_PORT
    return port if 0 < port <= 65535 else DEFAULT_PORT


def _await_taken(sock, deadline):
    """Returns once the logger's one byte 0x01 says an instance has us;
    raises _Failed with what came instead."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise _Failed(NO_ANSWER)
        sock.settimeout(left)
        try:
            b = sock.recv(1)
        except socket.timeout:
            raise _Failed(NO_ANSWER)
        except InterruptedError:
            continue
        except ssl.SSLError as e:
            raise _Failed(TLS_FAILED, "TLS session: " + _ssl_text(e))
        except OSError:
            raise _Failed(CLOSED)
        if b == b"\x01":
            return
        raise _Failed(_ANSWERS.get(b, CLOSED))


def _connect_local(pipe_name, deadline):
    path = _socket_path(pipe_name)
    if path is None:
        raise _Failed(BAD_NAME)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        try:
            sock.connect(path)
        except socket.timeout:
            raise _Failed(NO_ANSWER)
        except OSError:
            raise _Failed(NO_LOGGER)
        _await_taken(sock, deadline)
    except _Failed:
        sock.close()
        raise
    sock.settimeout(None)  # sends wait as long as the logger needs
    return sock


def _ssl_text(e):
    """OpenSSL's words for an error, as the C client says them."""
    if isinstance(e, ssl.SSLCertVerificationError):
        return "the logger's certificate: " + str(e.verify_message)
    text = str(e.args[1]) if len(e.args) > 1 else str(e)
    if text.startswith("["):
        text = text.split("] ", 1)[-1]
    return text.split(" (_ssl.c", 1)[0]


def _tls_context():
    """The client's TLS context from QELM_TLS_CA, QELM_TLS_CLIENT_CERT and
    QELM_TLS_CLIENT_KEY: TLS 1.2 or later, the logger's certificate checked
    against the CA file (else the system's) and against the name."""
    ca = os.environ.get("QELM_TLS_CA") or None
    cert = os.environ.get("QELM_TLS_CLIENT_CERT") or None
    key = os.environ.get("QELM_TLS_CLIENT_KEY") or None
    if (cert is None) != (key is None):
        raise _Failed(TLS_FAILED, "TLS: QELM_TLS_CLIENT_CERT and QELM_TLS_CLIENT_KEY go together")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        if ca:
            ctx.load_verify_locations(cafile=ca)
        else:
            ctx.load_default_certs()
    except (OSError, ssl.SSLError) as e:
        raise _Failed(TLS_FAILED, "TLS: cannot read the CAs%s: %s" % (" in " + ca if ca else "",
                                                                      getattr(e, "strerror", None) or e))
    if cert:
        try:
            ctx.load_cert_chain(cert, key)
        except (OSError, ssl.SSLError) as e:
            raise _Failed(TLS_FAILED, "TLS: the client certificate %s or key %s: %s" % (
                cert, key, getattr(e, "strerror", None) or e))
    return ctx


def _handshake(sock, host, deadline):
    """The TLS session over the connected socket, shaken hands by deadline."""
    ctx = _tls_context()
    sock.settimeout(max(deadline - time.monotonic(), 0.001))
    try:
        return ctx.wrap_socket(sock, server_hostname=host)
    except socket.timeout:
        raise _Failed(TLS_FAILED, "TLS handshake: no answer in time")
    except ssl.SSLCertVerificationError as e:
        raise _Failed(TLS_FAILED, "TLS handshake: " + _ssl_text(e))
    except ssl.SSLError as e:
        # A listener that refused us before TLS began, or that speaks plain
        # text, says so with an alert of its own.
        reason = getattr(e, "reason", "") or ""
        if reason == "TLSV1_ALERT_ACCESS_DENIED":
            raise _Failed(REFUSED)
        if reason == "TLSV1_ALERT_PROTOCOL_VERSION":
            raise _Failed(PEER_PLAIN)
        raise _Failed(TLS_FAILED, "TLS handshake: " + _ssl_text(e))
    except OSError as e:
        raise _Failed(TLS_FAILED, "TLS handshake: %s" % (e.strerror or "the connection ended"))


def _connect_remote(name, deadline):
    """name is \\\\[tls:]HOST\\PIPE\\...; HOST runs to the next backslash."""
    pipe_at = name.find("\\", 2)
    host_part = name[2:pipe_at]
    use_tls = os.environ.get("QELM_TLS") == "1"
    if host_part[:4].lower() == "tls:":
        host_part, use_tls = host_part[4:], True
    split = _split_host_port(host_part)
    if split is None or not split[0]:
        raise _Failed(BAD_NAME)
    host, port = split
    pipe = name[pipe_at:].encode("utf-8", "replace")
    if len(pipe) > 259:
        raise _Failed(BAD_NAME)
    try:
        sock = socket.create_connection(
            (host, int(port) if port else _default_port()),
            timeout=max(deadline - time.monotonic(), 0.001))
    except socket.gaierror:
        raise _Failed(NAME_UNKNOWN)
    except socket.timeout:
        raise _Failed(NO_ANSWER)
    except (OSError, ValueError, OverflowError):
        raise _Failed(NO_LOGGER)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if use_tls:
            sock = _handshake(sock, host, deadline)
        try:
            sock.sendall(struct.pack("<I", len(pipe)) + pipe)
        except ssl.SSLError as e:
            raise _Failed(TLS_FAILED, "TLS session: " + _ssl_text(e))
        except OSError:
            # A logger that refused our certificate has sent its alert and
            # closed; the send only met the close.  The alert says why.
            if isinstance(sock, ssl.SSLSocket):
                _await_taken(sock, deadline)
            raise _Failed(CLOSED)
        _await_taken(sock, deadline)
    except _Failed:
        sock.close()
        raise
    sock.settimeout(None)
    return sock


def _open_stream(name):
    """A connected socket and whether it is TCP; raises _Failed."""
    deadline = time.monotonic() + OPEN_DEADLINE
    if name.startswith("\\\\"):
        rest = name[name.find("\\", 2):] if name.find("\\", 2) > 2 else ""
        if not _fold(rest).startswith("\\PIPE\\") or len(rest) <= 6:
            raise _Failed(BAD_NAME)
        return _connect_remote(name, deadline), True
    if not _fold(name).startswith("\\PIPE\\") or len(name) <= 6:
        raise _Failed(BAD_NAME)
    return _connect_local(name, deadline), False


# ---- one logger, two names -----------------------------------------------------


def _table_text(addr, family, mapped=False):
    """An address and port as /proc/net/tcp{,6} print them."""
    host, port = addr[0], addr[1]
    raw = socket.inet_pton(family, host)
    if mapped:
        raw = b"\0" * 10 + b"\xff\xff" + raw
    words = struct.unpack("=%dI" % (len(raw) // 4), raw)
    return "".join("%08X" % w for w in words) + ":%04X" % port


def _same_logger(local, remote):
    """Whether the TCP socket remote reaches the very logger process that the
    local socket reaches (the C client's rule: that logger is sent to once).
    False when it cannot be told."""
    try:
        pid = struct.unpack("3i", local.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                   struct.calcsize("3i")))[0]
        near, far = remote.getsockname(), remote.getpeername()
        family = remote.family
        if near[0] != far[0] or pid <= 0:
            return False
        wanted = [("/proc/net/tcp" if family == socket.AF_INET else "/proc/net/tcp6",
                   _table_text(far, family), _table_text(near, family))]
        if family == socket.AF_INET:  # a dual-stack listener holds it mapped
            wanted.append(("/proc/net/tcp6", _table_text(far, family, True),
                           _table_text(near, family, True)))
        inode = None
        for table, own, peer in wanted:
            with open(table) as f:
                for line in f:
                    cols = line.split()
                    if len(cols) > 9 and cols[1] == own and cols[2] == peer:
                        inode = cols[9]
                        break
            if inode:
                break
        if not inode:
            return False
        fds = "/proc/%d/fd" % pid
        want = "socket:[%s]" % inode
        return any(os.readlink(os.path.join(fds, fd)) == want for fd in os.listdir(fds))
    except (OSError, ValueError, struct.error):
        return False


def _text_mode(record):
    """Each line feed as CR LF, except in the four id bytes behind the name."""
    ids = record.find(b"\x00") + 1
    return (record[:ids].replace(b"\n", b"\r\n") + record[ids:ids + 4]
            + record[ids + 4:].replace(b"\n", b"\r\n"))


def _as_bytes(text):
    return text if isinstance(text, bytes) else str(text).encode("utf-8", "replace")


def _why_text(which, cause, server):
    """The C client's words for a failed open (ClientWhy): the local pipe's
    read on from "no logger took the records: ", the server's from "cannot
    reach the logger on SERVER: "."""
    local = which == LOCAL
    texts = {
        NO_LOGGER: "none runs on this machine" if local else "nothing listens there",
        NO_ANSWER: "the one on this machine did not answer within 2 s" if local else "no answer within 2 s",
        FULL: ("the one on this machine is full (all 200 clients are taken)" if local
               else "it is full (all 200 clients are taken)"),
        REFUSED: "it refused this machine (not on its allow-list)",
        NAME_UNKNOWN: "the name is not found",
        PEER_TLS: "it speaks TLS: name it tls:%s" % server,
        PEER_PLAIN: "it does not speak TLS",
        CLOSED: ("the one on this machine closed the connection without taking this client" if local
                 else "it closed the connection without taking this client"),
        BAD_NAME: "the runtime directory cannot be used" if local else "not a name a logger can have",
    }
    return texts.get(cause, "the TLS session failed")


# ---- the client --------------------------------------------------------------


class _Stream:
    def __init__(self, sock, tcp):
        self.sock = sock
        self.tcp = tcp

    def _far_end_closed(self):
        # Over TCP a send to a logger that has closed still succeeds once;
        # the logger never sends after its byte, so a far end that has shut
        # its side has gone.
        p = select.poll()
        p.register(self.sock.fileno(), getattr(select, "POLLRDHUP", 0x2000))
        return any(ev & (getattr(select, "POLLRDHUP", 0x2000) | select.POLLHUP | select.POLLERR)
                   for _, ev in p.poll(0))

    def write(self, wire):
        """One message: one SOCK_SEQPACKET send, or one length frame."""
        try:
            if self.tcp:
                if self._far_end_closed():
                    return False
                frame = struct.pack("<I", len(wire)) + wire
                if isinstance(self.sock, ssl.SSLSocket):
                    self.sock.sendall(frame)  # Python ignores SIGPIPE
                else:
                    self.sock.sendall(frame, socket.MSG_NOSIGNAL)
                return True
            return self.sock.send(wire, socket.MSG_NOSIGNAL) == len(wire)
        except OSError:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Logger:
    """The client: the pipe of the logger on this machine and, when opened
    with a server name, also the one on that server.  Its calls may be made
    from several threads; they are serialised inside.  A child made by
    os.fork starts with the client closed, and its next record opens a
    connection of its own with its own ids."""

    def __init__(self, server=None, describe=True):
        """Opens at once when server is given; otherwise the first record
        opens the local pipe alone.  describe=False leaves out the six
        records that describe each open (what qelm-send does)."""
        self.describe = describe
        self._lock = threading.Lock()
        self._initialized = False
        self._opening = False
        self._local = None
        self._remote = None
        self._remote_same = False  # the remote is the local logger: sent to once
        self._failed = {LOCAL: (0, ""), REMOTE: (0, "")}  # why each last open failed
        self._server = ""
        self.remote_pipe_name = "NULL"
        self.user = "USER"
        self.process_id = 0
        self.thread_id = 0
        _loggers.add(self)
        if server is not None:
            self.open(server)

    # -- opening and closing

    def open(self, server=None):
        """Opens the local pipe and, when server ("HOST", "HOST:PORT", or
        "tls:HOST[:PORT]" for TLS) is given, the server's; then sends the six
        records that describe the connection (unless describe is off).  Does
        nothing while a pipe is open; why() says what a failed open met."""
        with self._lock:
            self._open_locked(server, self.describe)

    def open_quiet(self, server=None):
        """Like open, without the six describing records."""
        with self._lock:
            self._open_locked(server, False)

    def close(self):
        """Closes the pipes.  The next record opens the local pipe again."""
        with self._lock:
            self._close_locked()

    def streams(self):
        """Which pipes are open now: LOCAL | REMOTE, or 0.  A pipe whose
        logger went away is closed by the first write that fails (after one
        try on a fresh connection).  A remote that is this machine's own
        logger counts as open while the local pipe, which carries its
        records, is."""
        with self._lock:
            remote = self._remote or (self._remote_same and self._local)
            return (LOCAL if self._local else 0) | (REMOTE if remote else 0)

    def why(self, which):
        """Why the last open of a pipe (LOCAL or REMOTE) failed, as
        (cause, line): cause one of NO_LOGGER, NO_ANSWER, FULL, REFUSED,
        NAME_UNKNOWN, PEER_TLS, PEER_PLAIN, TLS_FAILED, CLOSED, BAD_NAME (the
        C client's QELM_WHY_* numbers), or (0, "") when it opened or was not
        asked for.  The line is the C client's ClientWhy text."""
        with self._lock:
            cause, tls_why = self._failed.get(which, (0, ""))
            if not cause:
                return 0, ""
            if which == REMOTE and cause == TLS_FAILED and tls_why:
                return cause, tls_why
            return cause, _why_text(which, cause, self._server)

    # -- records

    def printf(self, format, *args):
        """Sends one record with the text format % args; returns the
        record's length in bytes (name + 1 + 4 + text + 1)."""
        return self.puts(format % args)

    def puts(self, text):
        """Sends one record with the text as it is (str or bytes); returns
        the record's length in bytes."""
        with self._lock:
            return self._record_locked(_as_bytes(text))

    # -- inside; the caller holds the lock

    def _open_one(self, which, name):
        """The stream for name, or None with why kept."""
        try:
            sock, tcp = _open_stream(name)
        except _Failed as e:
            self._failed[which] = (e.cause, e.why)
            return None
        self._failed[which] = (0, "")
        return _Stream(sock, tcp)

    def _open_locked(self, server, describe):
        if self._local or self._remote:
            return
        self._initialized = True
        self.process_id = os.getpid() & 0xFFFF
        self.thread_id = _thread_id()
        self.user = os.environ.get("TALVUSER", "USER")
        self._remote_same = False
        self._failed = {LOCAL: (0, ""), REMOTE: (0, "")}
        self._server = server if server is not None else ""
        if server is not None:
            name = "\\\\" + server + PIPE_NAME
            # A name longer than the C client's buffer is cut there and so
            # would name another pipe: it is shown as cut, but never opened.
            fits = len(_as_bytes(name)) < NAME_SIZE
            self.remote_pipe_name = name if fits else _as_bytes(name)[:NAME_SIZE - 1].decode(
                "utf-8", "replace")
            if fits:
                self._remote = self._open_one(REMOTE, name)
            else:
                self._failed[REMOTE] = (BAD_NAME, "")
        else:
            self.remote_pipe_name = "NULL"
        self._local = self._open_one(LOCAL, PIPE_NAME)
        if self._local and self._remote and self._remote.tcp and _same_logger(self._local.sock,
                                                                            self._remote.sock):
            self._remote.close()
            self._remote = None
            self._remote_same = True
        if not describe:
            return
        self._opening = True
        try:
            for text in (
                    "Local pipe name is %s\n" % PIPE_NAME,
                    "Local pipe handle is %x\n" % self._handle(self._local),
                    "Remote pipe name is %s\n" % self.remote_pipe_name,
                    "Remote pipe handle is %x\n" % self._handle(
                        self._local if self._remote_same else self._remote),
                    "User is %s\n" % self.user,
                    "Process id is %u, thread id is %u\n" % (self.process_id, self.thread_id)):
                self._record_locked(_as_bytes(text))
        finally:
            self._opening = False

    @staticmethod
    def _handle(stream):
        return stream.sock.fileno() if stream else 0

    def _close_locked(self):
        for stream in (self._local, self._remote):
            if stream:
                stream.close()
        self._local = self._remote = None
        self._remote_same = False
        self._initialized = False

    def _record_locked(self, text):
        # No reopen while an open is still describing itself.
        if not self._initialized and not self._opening:
            self._open_locked(None, self.describe)
        name = _as_bytes(self.user)[:RECORD_SIZE - 6]
        head = name + b"\x00" + struct.pack("<HH", self.process_id, self.thread_id)
        text = text.split(b"\x00", 1)[0][:RECORD_SIZE - len(head) - 1]
        record = head + text + b"\x00"
        wire = _text_mode(record)
        self._send_on(LOCAL, wire)
        self._send_on(REMOTE, wire)
        return len(record)

    def _send_on(self, which, wire):
        """Writes on one stream; one whose logger has gone (a restart) is
        opened again by its name and the record goes on the fresh
        connection, once.  Not while an open describes itself: a logger
        that drops each client as it takes it would be called on again and
        again."""
        stream = self._local if which == LOCAL else self._remote
        if not stream or stream.write(wire):
            return
        if not self._opening:
            stream.close()
            fresh = self._open_one(which, PIPE_NAME if which == LOCAL else self.remote_pipe_name)
            if which == LOCAL:
                self._local = fresh
            else:
                self._remote = fresh
            if fresh and fresh.write(wire):
                return
        self._drop(which)

    def _drop(self, which):
        stream = self._local if which == LOCAL else self._remote
        if stream:
            stream.close()
        if which == LOCAL:
            self._local = None
            self._remote_same = False
        else:
            self._remote = None
        if not self._local and not self._remote:
            self._initialized = False

    def _after_fork_in_child(self):
        # The forking thread was the only one to survive: a lock another
        # thread held stays held, so the child gets a fresh one.
        self._lock = threading.Lock()
        self._close_locked()
        self._opening = False


_loggers = weakref.WeakSet()  # every Logger of the process, for a forked child


def _after_fork_in_child():
    global _ids_lock
    _ids_lock = threading.Lock()
    for logger in list(_loggers):
        logger._after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)


# ---- logging -------------------------------------------------------------------


class Handler(logging.Handler):
    """A logging handler that sends each formatted log record as one record
    to the logger (and, with server, also to the server's).  A logger that
    is missing or goes away costs nothing and raises nothing: the records
    then go nowhere, as with the C client.  A server that cannot be reached
    is said once on stderr, with the cause, as qelm-send says it."""

    def __init__(self, server=None, level=logging.NOTSET, describe=False):
        logging.Handler.__init__(self, level)
        self.setFormatter(logging.Formatter("%(levelname)s: %(message)s"))  # the logger sees the level
        self.client = Logger(describe=describe)
        self._server = server
        self._opened = False  # guarded by the handler's lock, held around emit

    def emit(self, record):
        try:
            text = self.format(record)
            if not self._opened:
                self._opened = True
                self.client.open(self._server)
                self._say_unreached()
            self.client.puts(text)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)

    def _say_unreached(self):
        # A server asked for and not reached is said once, on stderr, as
        # qelm-send says it; the local logger's absence stays silent, as in C.
        if self._server is None:
            return
        cause, why = self.client.why(REMOTE)
        if cause:
            sys.stderr.write("qelm: cannot reach the logger on %s: %s\n" % (self._server, why))

    def close(self):
        self.client.close()
        logging.Handler.close(self)
