"""Clients of a running Veltra installation, as other programs meet it: framed TCP messages for
the console and the device data streams, a WebSocket client for the monitor, curl for HTTP, and
headless Chromium driven over its DevTools protocol. Every wait has a deadline."""

import asyncio
import base64
import json
import os
import socket
import struct
import subprocess
import time
import urllib.request

CONSOLE_PORT = 32075
CONFIGURABLE_PORT = 32076
PREVIEW_PORT = 32077
SENSOR_PORT = 32078
RAW_PORT = 32079
HTTP_PORT = 32080
MONITOR_PORT = 32081
HOST = "127.0.0.1"

# A framed message longer than this is taken for a broken peer.
MAX_MESSAGE = 64 << 20


class PeerError(Exception):
    pass


def connect(port, deadline):
    """A TCP connection to the port on loopback, retried until the deadline (the service may
    still be starting)."""
    last = None
    while time.monotonic() < deadline:
        try:
            return socket.create_connection((HOST, port), timeout=max(0.1, deadline - time.monotonic()))
        except OSError as error:
            last = error
            time.sleep(0.05)
    raise PeerError(f"no connection to port {port}: {last}")


def read_exactly(sock, size, deadline):
    data = bytearray()
    while len(data) < size:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise PeerError(f"timed out after {len(data)} of {size} bytes")
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(size - len(data))
        except socket.timeout:
            continue
        if not chunk:
            raise PeerError(f"connection closed after {len(data)} of {size} bytes")
        data += chunk
    return bytes(data)


def read_message(sock, deadline):
    (size,) = struct.unpack(">I", read_exactly(sock, 4, deadline))
    if size > MAX_MESSAGE:
        raise PeerError(f"message of {size} bytes")
    return read_exactly(sock, size, deadline)


def write_message(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def service_name(description):
    """The name attribute of a service description document."""
    text = description.decode("utf-8", "replace")
    marker = 'name="'
    start = text.find(marker)
    if not text.startswith("<?xml") or start < 0:
        return ""
    return text[start + len(marker):text.find('"', start + len(marker))]


class Console:
    """The Lua console: one chunk per message, a status byte (0 done, 1 error, 2 incomplete)
    before the reply text."""

    def __init__(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        self.sock = connect(CONSOLE_PORT, deadline)
        name = service_name(read_message(self.sock, deadline))
        if name != "console":
            raise PeerError(f"port {CONSOLE_PORT} is not a console service: {name!r}")

    def run(self, chunk, timeout=30.0):
        write_message(self.sock, chunk.encode())
        reply = read_message(self.sock, time.monotonic() + timeout)
        if not reply:
            raise PeerError(f"empty reply to {chunk!r}")
        return reply[0], reply[1:].decode("utf-8", "replace").strip()

    def value(self, chunk, timeout=30.0):
        """The text of a chunk that must succeed."""
        status, text = self.run(chunk, timeout)
        if status != 0:
            raise PeerError(f"{chunk!r} failed ({status}): {text}")
        return text

    def close(self):
        self.sock.close()


class DataStream:
    """A device data-stream client: the description, then channel definitions (XML) and frame
    messages, each framed."""

    def __init__(self, port, timeout=30.0, request=None):
        deadline = time.monotonic() + timeout
        self.sock = connect(port, deadline)
        self.name = service_name(read_message(self.sock, deadline))
        if request is not None:
            write_message(self.sock, request.encode())
        self.frames = 0
        self.definitions = 0
        self.first_frame_time = None
        self.last_payload = b""

    def read(self, deadline):
        """The next message: ('definition', text), ('frame', payload) or ('state', payload)."""
        payload = read_message(self.sock, deadline)
        if payload.startswith(b"<?xml"):
            text = payload.decode("utf-8", "replace")
            if "<sc " in text:
                return "state", text
            self.definitions += 1
            return "definition", text
        self.frames += 1
        if self.first_frame_time is None:
            self.first_frame_time = time.monotonic()
        self.last_payload = payload
        return "frame", payload

    def count_frames(self, seconds, deadline):
        """Frames read in the given span, starting at the first frame that arrives."""
        while self.first_frame_time is None:
            self.read(deadline)
        start_count = self.frames
        start = time.monotonic()
        end = start + seconds
        while time.monotonic() < end:
            self.read(min(deadline, end + 5.0))
        return (self.frames - start_count) / (time.monotonic() - start)

    def close(self):
        self.sock.close()


def preview_records(payload):
    """The records of a preview frame: node key and its 14 values (Gq, Lq, r, la)."""
    record = struct.Struct("<i14f")
    if len(payload) % record.size:
        raise PeerError(f"preview payload of {len(payload)} bytes")
    return [record.unpack_from(payload, offset) for offset in range(0, len(payload), record.size)]


def curl(path, data=None, content_type=None, timeout=15):
    """GET (or POST with data) through curl; the status code and the body."""
    command = ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", str(timeout),
               "--output", "-", "--write-out", "\n%{http_code}", f"http://{HOST}:{HTTP_PORT}{path}"]
    if data is not None:
        command += ["--data-binary", "@-"]
        if content_type:
            command += ["--header", f"Content-Type: {content_type}"]
    result = subprocess.run(command, input=data.encode() if data is not None else None,
                            capture_output=True, timeout=timeout + 5)
    if result.returncode != 0:
        raise PeerError(f"curl {path}: {result.stderr.decode(errors='replace').strip()}")
    body, _, code = result.stdout.rpartition(b"\n")
    return int(code), body


def http_listens(timeout=1.0):
    try:
        socket.create_connection((HOST, HTTP_PORT), timeout=timeout).close()
        return True
    except OSError:
        return False


def jsonrpc(method, *params, request_id="1"):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": list(params),
                       "id": request_id})
    code, reply = curl("/acceptance.jsonrpc", body, "application/json")
    if code != 200:
        raise PeerError(f"JSON-RPC {method}: HTTP {code}")
    return json.loads(reply)


async def _monitor_stream(path, messages, timeout):
    import websockets

    # The monitor ends a stream on anything the client sends, so no keep-alive pings.
    async with websockets.connect(f"ws://{HOST}:{MONITOR_PORT}{path}", ping_interval=None,
                                  open_timeout=timeout, max_size=1 << 20) as ws:
        received = []
        deadline = time.monotonic() + timeout
        while len(received) < messages:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            try:
                received.append(await asyncio.wait_for(ws.recv(), remaining))
            except asyncio.TimeoutError:
                break
        return received


def monitor_stream(path, messages, timeout=30.0):
    """The first messages of a WebSocket stream of the monitor service (text or bytes)."""
    return asyncio.run(_monitor_stream(path, messages, timeout))


class Browser:
    """Headless Chromium in its own profile, driven over the DevTools protocol."""

    DEBUG_PORT = 9222

    def __init__(self, profile, log_path):
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             f"--user-data-dir={profile}", f"--remote-debugging-port={self.DEBUG_PORT}",
             "--window-size=1100,700", "about:blank"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.next_id = 0

    def _targets(self, deadline):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise PeerError(f"chromium ended with {self.process.returncode}")
            try:
                with opener.open(f"http://{HOST}:{self.DEBUG_PORT}/json/list", timeout=2) as r:
                    pages = [t for t in json.load(r) if t.get("type") == "page"]
                    if pages:
                        return pages[0]["webSocketDebuggerUrl"]
            except OSError:
                pass
            time.sleep(0.2)
        raise PeerError("chromium's DevTools endpoint did not come up")

    async def _session(self, url, page_url, ready_expression, screenshot, timeout):
        import websockets

        async with websockets.connect(url, max_size=64 << 20, ping_interval=None,
                                      open_timeout=timeout) as ws:
            async def call(method, **params):
                self.next_id += 1
                await ws.send(json.dumps({"id": self.next_id, "method": method,
                                          "params": params}))
                while True:
                    message = json.loads(await ws.recv())
                    if message.get("id") == self.next_id:
                        if "error" in message:
                            raise PeerError(f"{method}: {message['error']}")
                        return message.get("result", {})

            deadline = time.monotonic() + timeout
            await call("Page.enable")
            await call("Page.navigate", url=page_url)
            value = None
            while time.monotonic() < deadline:
                result = await call("Runtime.evaluate", expression=ready_expression,
                                    returnByValue=True)
                value = result.get("result", {}).get("value")
                if value:
                    break
                await asyncio.sleep(0.25)
            shot = await call("Page.captureScreenshot", format="png")
            with open(screenshot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            return value

    def open_page(self, page_url, ready_expression, screenshot, timeout=60.0):
        """Opens the page, waits until the expression is truthy (bounded), saves a screenshot
        and returns the expression's last value."""
        url = self._targets(time.monotonic() + timeout)
        return asyncio.run(asyncio.wait_for(
            self._session(url, page_url, ready_expression, screenshot, timeout), timeout + 30))

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait(timeout=20)
        self.log.close()
