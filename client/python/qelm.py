"""Qelm Logger client for Python: send log records to the logger on this
machine and, optionally, to the logger on another one.

    import qelm
    log = qelm.Logger()              # or qelm.Logger("HOST") / "HOST:PORT"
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
reported when no logger runs: the records then go nowhere until close().
"""

import logging
import os
import socket
import stat
import struct
import threading
import time
import weakref

__all__ = ["Logger", "Handler", "LOCAL", "REMOTE", "PIPE_NAME"]

PIPE_NAME = "\\PIPE\\QELM\\SERVER\\LOGGER"
LOCAL = 1          # streams(): the pipe on this machine is open
REMOTE = 2         # streams(): the pipe on the server is open
RECORD_SIZE = 512  # bytes of a record before line feeds are doubled
NAME_SIZE = 260    # bytes of a pipe name with its zero byte
DEFAULT_PORT = 7415
OPEN_DEADLINE = 2.0  # seconds an open waits for an instance to take it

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
    """True once the logger's one byte 0x01 says an instance has us."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            b = sock.recv(1)
        except socket.timeout:
            return False
        except InterruptedError:
            continue
        return b == b"\x01"


def _connect_local(pipe_name, deadline):
    path = _socket_path(pipe_name)
    if path is None:
        return None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.settimeout(max(deadline - time.monotonic(), 0.001))
        sock.connect(path)
        if not _await_taken(sock, deadline):
            raise OSError("not taken")
    except OSError:
        sock.close()
        return None
    sock.settimeout(None)  # sends wait as long as the logger needs
    return sock


def _connect_remote(name, deadline):
    """name is \\\\HOST\\PIPE\\...; HOST runs to the next backslash."""
    pipe_at = name.find("\\", 2)
    if pipe_at <= 2:
        return None
    split = _split_host_port(name[2:pipe_at])
    if split is None or not split[0]:
        return None
    host, port = split
    pipe = name[pipe_at:].encode("utf-8", "replace")
    if len(pipe) > 259:
        return None
    try:
        sock = socket.create_connection(
            (host, int(port) if port else _default_port()),
            timeout=max(deadline - time.monotonic(), 0.001))
    except (OSError, ValueError, OverflowError):
        return None
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(struct.pack("<I", len(pipe)) + pipe)
        if not _await_taken(sock, deadline):
            raise OSError("not taken")
    except OSError:
        sock.close()
        return None
    sock.settimeout(None)
    return sock


def _open_stream(name):
    """A connected socket and whether it is TCP, or (None, False)."""
    deadline = time.monotonic() + OPEN_DEADLINE
    if name.startswith("\\\\"):
        rest = name[name.find("\\", 2):] if name.find("\\", 2) > 2 else ""
        if not _fold(rest).startswith("\\PIPE\\") or len(rest) <= 6:
            return None, False
        return _connect_remote(name, deadline), True
    if not _fold(name).startswith("\\PIPE\\") or len(name) <= 6:
        return None, False
    return _connect_local(name, deadline), False


def _text_mode(record):
    """Each line feed as CR LF, except in the four id bytes behind the name."""
    ids = record.find(b"\x00") + 1
    return (record[:ids].replace(b"\n", b"\r\n") + record[ids:ids + 4]
            + record[ids + 4:].replace(b"\n", b"\r\n"))


def _as_bytes(text):
    return text if isinstance(text, bytes) else str(text).encode("utf-8", "replace")


# ---- the client --------------------------------------------------------------


class _Stream:
    def __init__(self, sock, tcp):
        self.sock = sock
        self.tcp = tcp

    def write(self, wire):
        """One message: one SOCK_SEQPACKET send, or one length frame."""
        try:
            if self.tcp:
                self.sock.sendall(struct.pack("<I", len(wire)) + wire, socket.MSG_NOSIGNAL)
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
        self.remote_pipe_name = "NULL"
        self.user = "USER"
        self.process_id = 0
        self.thread_id = 0
        _loggers.add(self)
        if server is not None:
            self.open(server)

    # -- opening and closing

    def open(self, server=None):
        """Opens the local pipe and, when server ("HOST" or "HOST:PORT") is
        given, the server's; then sends the six records that describe the
        connection (unless describe is off).  Does nothing while a pipe is
        open."""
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
        logger went away is closed by the first write that fails."""
        with self._lock:
            return (LOCAL if self._local else 0) | (REMOTE if self._remote else 0)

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

    def _open_locked(self, server, describe):
        if self._local or self._remote:
            return
        self._initialized = True
        self.process_id = os.getpid() & 0xFFFF
        self.thread_id = _thread_id()
        self.user = os.environ.get("TALVUSER", "USER")
        if server is not None:
            name = "\\\\" + server + PIPE_NAME
            # A name longer than the C client's buffer is cut there and so
            # would name another pipe: it is shown as cut, but never opened.
            fits = len(_as_bytes(name)) < NAME_SIZE
            self.remote_pipe_name = name if fits else _as_bytes(name)[:NAME_SIZE - 1].decode(
                "utf-8", "replace")
            if fits:
                sock, tcp = _open_stream(name)
                self._remote = _Stream(sock, tcp) if sock else None
        else:
            self.remote_pipe_name = "NULL"
        sock, tcp = _open_stream(PIPE_NAME)
        self._local = _Stream(sock, tcp) if sock else None
        if not describe:
            return
        self._opening = True
        try:
            for text in (
                    "Local pipe name is %s\n" % PIPE_NAME,
                    "Local pipe handle is %x\n" % self._handle(self._local),
                    "Remote pipe name is %s\n" % self.remote_pipe_name,
                    "Remote pipe handle is %x\n" % self._handle(self._remote),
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
        if self._local and not self._local.write(wire):
            self._drop(LOCAL)
        if self._remote and not self._remote.write(wire):
            self._drop(REMOTE)
        return len(record)

    def _drop(self, which):
        stream = self._local if which == LOCAL else self._remote
        if stream:
            stream.close()
        if which == LOCAL:
            self._local = None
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
    then go nowhere, as with the C client."""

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
            self.client.puts(text)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)

    def close(self):
        self.client.close()
        logging.Handler.close(self)
