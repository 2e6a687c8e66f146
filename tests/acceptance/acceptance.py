#!/usr/bin/python3
"""Acceptance cases over an installed Veltra: each case starts the installed veltra-cli in a
temporary data folder, inside a network namespace of its own (the services listen on their fixed
ports, so cases and other suites never meet), and drives it with real clients on loopback. Run by
a normal user, it makes that namespace inside a user namespace of its own, where it is root.

  acceptance.py --list
  acceptance.py --install <prefix> --case <name> [--artifacts <folder>] [--keep]

Every feature is built: a service that did not start, a command the manager does not offer or
an exporter that is missing fails its case. A case exits with 77 only where this machine does not
allow a network namespace of its own, and the cases of another user (their peers, their swaps in
a data folder they own) where this process may not become another user (it is not root, or root
of a user namespace that maps no one else) or that user cannot reach the case's folder."""

import argparse
import contextlib
import csv
import ctypes
import fcntl
import http.client
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bvh_reader  # noqa: E402
import peers  # noqa: E402
from peers import Console, DataStream, PeerError  # noqa: E402

SKIPPED = 77
BOUND = 60.0  # seconds: the longest any single wait of a case may take
SERVICE_PORTS = {"console": 32075, "device_configurable": 32076, "device_preview": 32077,
                 "device_sensor": 32078, "device_raw": 32079, "http": 32080, "monitor": 32081}


class Skip(Exception):
    pass


def enter_user_namespace(libc):
    """A user namespace in which this user is root (and no one else is mapped), as an
    unprivileged user may make one: it owns the network namespace made next."""
    uid, gid = os.geteuid(), os.getegid()
    clone_newuser = 0x10000000
    if libc.unshare(clone_newuser) != 0:
        return False
    Path("/proc/self/setgroups").write_text("deny")
    Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
    Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    return True


def enter_own_network():
    """A network namespace with only its loopback, up; not as root, inside a user namespace of
    its own. False where neither is allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if os.geteuid() != 0 and not enter_user_namespace(libc):
        return False
    if libc.unshare(clone_newnet) != 0:
        return False
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
    return True


def wait_until(predicate, what, bound=BOUND, step=0.05):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Service:
    """The installed veltra-cli in application mode with a data folder of its own."""

    def __init__(self, prefix, root):
        self.prefix = prefix
        self.root = root
        self.data = root / "data"
        self.output_path = root / "service.out"
        environment = dict(os.environ)
        environment.update({"VELTRA_ENABLE_REMOTE_BUS": "0", "HOME": str(root),
                            "AVAHI_COMPAT_NOWARN": "1"})
        for name in ("VELTRA_DATA", "VELTRA_HOME"):
            environment.pop(name, None)
        self.output = open(self.output_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [str(prefix / "veltra-cli"), "-a", "-d", str(self.data)], cwd=root, env=environment,
            stdout=self.output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.exit_code = None
        # What the case expects the program to end with.
        self.expected_exit_code = 0

    def wait_ready(self):
        """The start-up script has run and the console answers."""
        wait_until(lambda: "loaded bootstrap script file" in self.log() or self.ended(),
                   "the start-up script")
        if self.ended():
            raise AssertionError(f"veltra-cli ended with {self.process.returncode} at start")
        return Console(timeout=BOUND)

    def ended(self):
        return self.process.poll() is not None

    def text_of(self, path):
        try:
            return path.read_text(errors="replace")
        except OSError:
            return ""

    def log(self):
        return self.text_of(self.data / "log.json")

    def printed(self):
        return self.text_of(self.output_path)

    def require_service(self, name):
        """Fails when the start-up script reported that the service did not start."""
        for line in self.printed().splitlines():
            if f'service "{name}"' in line:
                raise AssertionError(line)

    def require_command(self, name):
        """Fails when the manager refused the command as not available."""
        for line in self.log().splitlines():
            if f'"message": "{name}(' in line and "is_available() == true" in line:
                raise AssertionError(f"manager:{name} is not available: {line}")

    def cpu_seconds(self):
        fields = (Path("/proc") / str(self.process.pid) / "stat").read_text().rsplit(")", 1)[1]
        utime, stime = (int(v) for v in fields.split()[11:13])
        return (utime + stime) / os.sysconf("SC_CLK_TCK")

    def stop(self, signal_number=signal.SIGINT):
        if self.exit_code is None and not self.ended():
            self.process.send_signal(signal_number)
        try:
            self.exit_code = self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=BOUND)
            raise AssertionError("veltra-cli did not end within its bound after the signal")
        self.output.close()
        return self.exit_code


CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def prepared_by(prepare):
    """Runs prepare(root) before the service starts in the case folder."""
    def mark(function):
        function.prepare = prepare
        return function
    return mark


def start_playback(console):
    """Connects and starts the sources of the loaded configuration (the sample take)."""
    assert console.value('return manager:is_configured("")') == "true", \
        "the start-up script loaded no configuration"
    assert console.value('return manager:connect("")') == "true", "connect refused"
    assert console.value('return manager:start("")') == "true", "start refused"


def listening_sockets():
    """(address, port) of every listening TCP socket of this network namespace."""
    found = []
    for name, width in (("tcp", 8), ("tcp6", 32)):
        try:
            lines = Path(f"/proc/net/{name}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A":
                address, port = fields[1].split(":")
                found.append((address[:width], int(port, 16)))
    return sorted(found)


LOOPBACK = {"0100007F", "00000000000000000000000001000000"}


def record_take(service, console, seconds=1.5):
    """Records a take of the playing sample take; its information file's path."""
    started = console.value('return manager:start_take("acceptance", "recorded by the suite")')
    if started != "true":
        service.require_command("start_take")
        raise AssertionError("start_take refused")
    time.sleep(seconds)
    assert console.value("return manager:stop_take()") == "true", "stop_take refused"
    frames = int(console.value("return manager:get_take().num_frame"))
    assert frames > 50, f"the take holds {frames} frames"
    return console.value("local t = manager:get_take() return t.working .. '/' .. t.info_path")


def export(service, console, output, take, kind):
    reply = console.value(f'return manager:export("{output}", "{take}", "", "{kind}", 0)')
    if reply != "true" and f'unknown export type \\"{kind}\\"' in service.log():
        raise AssertionError(f"the {kind} exporter is not installed")
    assert reply == "true", f"export to {kind} refused"


# The cases, in the order of what a user meets first.

@case
def console_version(prefix, service, artifacts):
    service.wait_ready().close()
    result = subprocess.run([str(prefix / "veltra-cli"), "-c"], input=b"return manager.version\n",
                            capture_output=True, timeout=BOUND)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert '"version": "4.2.0"' in result.stdout.decode(), result.stdout


@case
def first_run(prefix, service, artifacts):
    console = service.wait_ready()
    database = service.data / "user.db"
    assert database.is_file(), "the template database was not copied into the data folder"
    assert database.stat().st_mode & 0o777 == 0o600, oct(database.stat().st_mode)
    assert (service.data / "take").is_dir() and (service.data / "default").is_dir()
    assert service.log().count("opened database file") == 1

    # Nothing listens beyond loopback: the template database says so.
    listeners = listening_sockets()
    assert listeners, "nothing listens"
    assert all(address in LOOPBACK for address, _ in listeners), listeners
    ports = {port for _, port in listeners}
    missing = {name for name, port in SERVICE_PORTS.items() if port not in ports}
    assert not missing, f"not listening: {missing}\n{service.printed()}"

    # Running the start-up script again changes nothing.
    printed = service.printed()
    assert console.value('return manager:load_script("bootstrap.lua")') == "true"
    assert listening_sockets() == listeners
    assert service.printed() == printed
    assert service.log().count("opened database file") == 1

    if 32080 in ports:
        code, _ = peers.curl("/user.db")
        assert code == 404, f"the user database was served ({code})"
    console.close()


def unusable_database(root):
    (root / "data").mkdir()
    (root / "data" / "user.db").write_text("not a database\n")


def ended_without_database(service):
    """The program, having refused its user database, started no service and ended by itself
    with exit code 3 (it could not be initialised)."""
    try:
        code = service.process.wait(timeout=BOUND)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"veltra-cli kept running without a database: {listening_sockets()}")
    service.exit_code = code
    service.expected_exit_code = 3
    service.output.close()
    assert code == 3, code
    assert not listening_sockets(), listening_sockets()
    assert 'failed to open user database "user.db", no network service started' in service.printed()


def logged(service, text):
    """The text is a message of the program's log (JSON, so quotes come escaped)."""
    return json.dumps(text)[1:-1] in service.log()


@case
@prepared_by(unusable_database)
def no_database(prefix, service, artifacts):
    """Without the database that keeps them on loopback, no service is started at all: the
    program says so and, having nothing to serve, ends by itself with exit code 3."""
    ended_without_database(service)
    assert (service.data / "user.db").read_text() == "not a database\n"


def damage_header(path):
    with open(path, "r+b") as f:
        f.write(b"\xde\xad\xbe\xef\x01\x02\x03\x04")


def damage_truncate(path):
    os.truncate(path, path.stat().st_size // 2)


def damage_zero_page(path):
    with open(path, "r+b") as f:
        size = int.from_bytes(f.read(18)[16:18], "big")
        f.seek(size)
        f.write(bytes(size))


def damage_foreign(path):
    path.unlink()
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE node (key INTEGER, uri TEXT)")
    db.close()


def damage_folder(path):
    path.unlink()
    path.mkdir()


def damage_version(path):
    with sqlite3.connect(path) as db:
        db.execute("UPDATE system SET value='' WHERE name='version'")
    db.close()


# How a copy of the template is damaged, and the cause SQLite (or the core) gives for it.
DAMAGED_DATABASES = [
    ("eight bytes of garbage over its start", damage_header, "file is not a database"),
    ("zero length", lambda path: os.truncate(path, 0), "no such table: system"),
    ("cut to half its size", damage_truncate, "database disk image is malformed"),
    ("its second page zeroed", damage_zero_page, "database disk image is malformed"),
    ("another program's database", damage_foreign, "no such table: system"),
    ("a folder", damage_folder, "it is not a file"),
    ("an empty version", damage_version, 'it holds no "version" setting, so it is no user database'),
]


def file_state(path):
    return "folder" if path.is_dir() else path.read_bytes()


@case
def damaged_database(prefix, service, artifacts):
    """A user database damaged in any of several ways: the log names the file by its full path
    with the cause, the program ends with exit code 3, and the file is left exactly as it was.
    Moved aside, the template takes its place at the next start."""
    service.wait_ready().close()
    service.stop()
    for n, (kind, damage, cause) in enumerate(DAMAGED_DATABASES):
        root = service.root / f"damaged-{n}"
        (root / "data").mkdir(parents=True)
        database = root / "data" / "user.db"
        shutil.copyfile(prefix / "user.db", database)
        damage(database)
        before = file_state(database)
        damaged = Service(prefix, root)
        try:
            ended_without_database(damaged)
        except AssertionError as failure:
            raise AssertionError(f"{kind}: {failure}") from None
        finally:
            if damaged.exit_code is None:
                damaged.stop()
        assert file_state(database) == before, f"{kind}: the file was changed"
        line = f'failed to open user database "{database}", {cause}'
        assert logged(damaged, line), f"{kind}: no line {line}\n{damaged.log()}"
    # What the README tells the user to do.
    database.rename(database.with_name("user.db.damaged"))
    service.__init__(prefix, root)
    service.wait_ready().close()


@case
def http_configuration(prefix, service, artifacts):
    service.wait_ready().close()
    service.require_service("http")
    code, body = peers.curl("/?configuration")
    assert code == 200, code
    document = json.loads(body)
    assert document["type"] == "node", document
    ids = {item["id"] for item in document.get("items", [])}
    assert {"Hips", "Chest", "Head"} <= ids, ids

    code, body = peers.curl("/?configuration=list")
    assert code == 200, code
    document = json.loads(body)
    assert document["type"] == "configuration_node_list", document
    assert {"Hips", "Chest", "Head"} <= {item["id"] for item in document["items"]}

    code, body = peers.curl("/www/")
    assert code == 200 and b"Veltra monitor" in body, (code, body[:200])


@case
def preview_rate(prefix, service, artifacts):
    console = service.wait_ready()
    stream = DataStream(peers.PREVIEW_PORT)
    assert stream.name == "preview", stream.name
    start_playback(console)
    deadline = time.monotonic() + BOUND
    rate = stream.count_frames(3.0, deadline)
    print(f"preview frames per second: {rate:.1f}")
    assert 50 <= rate <= 150, f"{rate:.1f} frames per second"
    records = peers.preview_records(stream.last_payload)
    assert [r[0] for r in records] == [1, 2, 3], [r[0] for r in records]
    for record in records:
        norm = sum(v * v for v in record[1:5]) ** 0.5
        assert abs(norm - 1) < 1e-3, f"node {record[0]}: |Gq| = {norm}"
    stream.close()
    console.close()


@case
def websocket_stream(prefix, service, artifacts):
    console = service.wait_ready()
    service.require_service("monitor")
    start_playback(console)
    messages = peers.monitor_stream("/stream?configurable=Gq&stride=1&inactive=0", 50)
    assert len(messages) == 50, f"{len(messages)} messages"
    assert isinstance(messages[0], str), "the stream does not begin with its channel list"
    channels = [c for c in json.loads(messages[0])["node"] if c.get("active") != "0"]
    assert sorted(c["id"] for c in channels) == ["Chest", "Head", "Hips"], channels
    for message in messages[1:]:
        assert isinstance(message, bytes) and len(message) == 16 * len(channels), len(message)
        values = struct.unpack(f"<{4 * len(channels)}f", message)
        for n in range(len(channels)):
            norm = sum(v * v for v in values[4 * n:4 * n + 4]) ** 0.5
            assert abs(norm - 1) < 1e-3, norm
    console.close()


def open_monitor_page(service, artifacts, name):
    """Chromium on the monitor page until its frame counter is above zero; the screenshot's
    path and the counter."""
    browser = peers.Browser(service.root / "chromium", service.root / "chromium.log")
    try:
        screenshot = artifacts / f"{name}.png"
        frames = browser.open_page(
            f"http://{peers.HOST}:{peers.HTTP_PORT}/www/index.html",
            "Number(document.getElementById('frames').textContent)", screenshot)
        return browser, screenshot, frames
    except Exception:
        browser.close()
        raise


@case
def browser(prefix, service, artifacts):
    console = service.wait_ready()
    service.require_service("http")
    service.require_service("monitor")
    start_playback(console)
    page, screenshot, frames = open_monitor_page(service, artifacts, "monitor_page")
    page.close()
    print(f"screenshot: {screenshot}")
    assert screenshot.stat().st_size > 1000, "empty screenshot"
    assert frames and frames > 0, f"the page counted {frames} frames"
    console.close()


@case
def take_export(prefix, service, artifacts):
    console = service.wait_ready()
    start_playback(console)
    take = record_take(service, console)

    output = service.data / "take.csv"
    export(service, console, output, take, "csv")
    with open(output, newline="") as f:
        rows = list(csv.reader(f))
    assert len(rows) > 50, f"{len(rows)} rows"
    widths = {len(row) for row in rows}
    assert len(widths) == 1, f"rows of {widths} columns"
    numbers = [cell for row in rows[1:] for cell in row if cell.strip()]
    assert numbers and all(float(cell) == float(cell) for cell in numbers[:1000])

    output = service.data / "take.bvh"
    export(service, console, output, take, "bvh")
    motion = bvh_reader.read(output.read_text())
    assert len(motion.frames) > 50, f"{len(motion.frames)} frames"
    assert motion.channel_count > 0 and abs(motion.frame_time - 0.01) < 1e-6, motion.frame_time
    console.close()


@case
def jsonrpc(prefix, service, artifacts):
    service.wait_ready().close()
    service.require_service("http")
    reply = peers.jsonrpc("is_connected", "")
    assert reply == {"jsonrpc": "2.0", "result": False, "id": "1"}, reply
    reply = peers.jsonrpc("configuration")
    assert reply["result"]["type"] == "configuration_node_list", reply
    reply = peers.jsonrpc("trigger_state_change", 9, "from the suite")
    assert reply.get("result") is True, reply
    # A code that is none is refused, and the reply says so.
    reply = peers.jsonrpc("trigger_state_change", 0, "")
    assert reply.get("result") is False, reply

    # Commands that run code, change paths or settings, or reach outside are refused.
    for method, params in (("set_data_path", ["/tmp"]), ("load_script", ["bootstrap.lua"]),
                           ("open", ["default/playback.json"]), ("log", ["x.json"]),
                           ("set_search_path", ["/"]), ("save_initialization", ["a", "b"]),
                           ("get_wifi_list", [])):
        reply = peers.jsonrpc(method, *params)
        assert reply.get("error", {}).get("code") == -32000, (method, reply)
        assert "not offered" in reply["error"]["message"], (method, reply)


@case
def jsonrpc_export(prefix, service, artifacts):
    console = service.wait_ready()
    service.require_service("http")
    # Exports are placed in the data folder, which the preference record names.
    console.run("return manager:get_preference()")
    service.require_command("get_preference")
    for method in ("connect", "start"):
        assert peers.jsonrpc(method, "").get("result") is True, method
    reply = peers.jsonrpc("start_take", "rpc", "recorded over JSON-RPC")
    if reply.get("result") is not True:
        service.require_command("start_take")
        raise AssertionError(reply)
    time.sleep(1.0)
    assert peers.jsonrpc("stop_take").get("result") is True
    take = peers.jsonrpc("get_take")["result"]
    take_path = f"{take['working']}/{take['info_path']}"

    binary = service.data / "binary.csv"
    binary.write_bytes(b"SQLite format 3\0" + bytes(100))
    outside = service.root / "outside.csv"
    # Links placed in the data folder: the file itself, and a folder on the way.
    victim = service.root / "victim.csv"
    victim.write_text("kept\n")
    (service.data / "report.csv").symlink_to(victim)
    # A folder of another user reached through a link, where this process may give one away.
    foreign = service.root / "foreign"
    foreign.mkdir()
    foreign_links = []
    if os.geteuid() == 0 and may_become(NOBODY):
        os.chown(foreign, NOBODY, NOBODY)
        (service.data / "away").symlink_to(foreign)
        foreign_links.append(("away/x.csv", "csv"))
    for output, kind in [("../outside.csv", "csv"), (str(outside), "csv"), ("take.txt", "csv"),
                         ("take.bvh", "csv"), ("take.csv", "txt"), ("binary.csv", "csv"),
                         ("take/./x.csv", "csv"), ("", "csv"), ("report.csv", "csv")
                         ] + foreign_links:
        reply = peers.jsonrpc("export", output, take_path, "", kind, 0)
        assert reply.get("error", {}).get("code") == -32000, (output, kind, reply)
    # A take outside the data folder's search roots is not read, by path nor through a link to
    # another user's folder.
    outside_take = service.root / "outside_take"
    shutil.copytree(Path(take["working"]), outside_take)
    refused_takes = [f"{outside_take}/{take['info_path']}"]
    if foreign_links:
        shutil.copytree(Path(take["working"]), foreign / "take")
        for path in [foreign / "take", *(foreign / "take").iterdir()]:
            os.chown(path, NOBODY, NOBODY)
        (service.data / "foreign_take").symlink_to(foreign / "take")
        refused_takes.append(f"foreign_take/{take['info_path']}")
    for path in refused_takes:
        reply = peers.jsonrpc("export", "foreign.csv", path, "", "csv", 0)
        assert reply.get("error", {}).get("code") == -32000, (path, reply)
        assert "inside the data folder" in reply["error"]["message"], (path, reply)
    assert not (service.data / "foreign.csv").exists()
    assert not outside.exists()
    assert victim.read_text() == "kept\n"
    assert not (foreign / "x.csv").exists()
    assert binary.read_bytes() == b"SQLite format 3\0" + bytes(100)
    # Links the data folder's owner made to folders of their own are the data folder's: a take
    # is read and an export written through them.
    elsewhere = service.root / "elsewhere"
    elsewhere.mkdir()
    (service.data / "away_own").symlink_to(elsewhere)
    (service.data / "linked_take").symlink_to(outside_take)
    reply = peers.jsonrpc("export", "away_own/x.csv", f"linked_take/{take['info_path']}", "",
                          "csv", 0)
    assert reply.get("result") == "away_own/x.csv", reply
    assert len(csv_rows(elsewhere / "x.csv")) > 20

    reply = peers.jsonrpc("export", "rpc_take.csv", take_path, "", "csv", 0)
    if "error" in reply and 'unknown export type \\"csv\\"' in service.log():
        raise AssertionError("the csv exporter is not installed")
    assert reply.get("result") == "rpc_take.csv", reply
    with open(service.data / "rpc_take.csv", newline="") as f:
        assert len(list(csv.reader(f))) > 20
    console.close()


NOBODY = 65534


def may_become(uid):
    """Whether this process may switch to the user: it is root, and the user exists in its user
    namespace (one made by an unprivileged user maps that user alone)."""
    if os.geteuid() != 0:
        return False
    for line in Path("/proc/self/uid_map").read_text().splitlines():
        inside, _, count = (int(field) for field in line.split())
        if inside <= uid < inside + count:
            return True
    return False


def become(uid):
    """This process is the user alone from here on, with no group of root's."""
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def as_user(uid, action):
    """What action() returns (a JSON value) when a child process that became the user runs it;
    the child's error text when it raised."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        outcome = None
        try:
            os.close(reading)
            become(uid)
            outcome = {"result": action()}
        except BaseException as error:  # the parent reports it
            outcome = {"error": repr(error)}
        finally:
            # Never past here: the child must not go on as a copy of the case.
            try:
                os.write(writing, json.dumps(outcome, default=str).encode())
            finally:
                os._exit(0)
    os.close(writing)
    report = b""
    while chunk := os.read(reading, 65536):
        report += chunk
    os.close(reading)
    os.waitpid(pid, 0)
    outcome = json.loads(report or b"{}")
    assert "error" not in outcome, outcome.get("error")
    return outcome.get("result")


def console_as_peer(chunk):
    """Sends one chunk to the console; everything that came back until the service closed."""
    deadline = time.monotonic() + BOUND
    sock = peers.connect(peers.CONSOLE_PORT, deadline)
    peers.write_message(sock, chunk.encode())
    received = b""
    sock.settimeout(BOUND)
    try:
        while data := sock.recv(65536):
            received += data
    except ConnectionResetError:
        pass  # closed with the request unread
    sock.close()
    return received.hex()


@case
def other_users(prefix, service, artifacts):
    """Another user of the machine runs no Lua through the console or HTTP and reads nothing of
    the data folder; the service's own user does both, and everyone still reads the
    installation's own files."""
    if not may_become(NOBODY):
        raise Skip(f"the case connects as uid {NOBODY}, which only root outside a user "
                   "namespace may become")
    console = service.wait_ready()
    service.require_service("http")
    marker = service.root / "marker"
    chunk = f'io.open("{marker}", "w"):close() return "ran"'

    assert as_user(NOBODY, lambda: console_as_peer(chunk)) == ""
    wait_until(lambda: f"refused a connection from uid {NOBODY}" in service.log(),
               "the log line naming the refused user")
    for path in ("/x.console", "/acceptance.jsonrpc"):
        code = as_user(NOBODY, lambda: peers.curl(path, chunk)[0])
        assert code == 403, (path, code)
    assert not marker.exists(), "another user's chunk ran"
    # What lies in the data folder (a take, its listing) goes to the service's users only; the
    # installation's own files (the monitor page, the sample take) go to everyone.
    take = service.data / "take" / "2026-12-17" / "0001"
    take.mkdir(parents=True)
    shutil.copy(prefix / "sample" / "take.vTake", take / "take.vTake")
    for path, guarded in (("/take/2026-12-17/0001/take.vTake", True), ("/take/?json", True),
                          ("/www/index.html", False), ("/sample/take.vTake", False)):
        code = as_user(NOBODY, lambda path=path: peers.curl(path)[0])
        assert code == (403 if guarded else 200), (path, code)
        code, body = peers.curl(path)
        assert code == 200 and body, (path, code)

    assert console.value(chunk) == "ran"
    assert marker.exists()
    marker.unlink()
    code, body = peers.curl("/x.console", chunk)
    assert code == 200 and b"ran" in body, (code, body)
    assert marker.exists()
    console.close()



def take_folder_elsewhere(root):
    """The data folder's take folder a link its owner made to a folder of theirs on another disk,
    as large takes are commonly kept."""
    (root / "big" / "take").mkdir(parents=True)
    (root / "data").mkdir()
    (root / "data" / "take").symlink_to(root / "big" / "take")


@case
@prepared_by(take_folder_elsewhere)
def linked_take_folder(prefix, service, artifacts):
    """A take recorded through the link lands where it leads and is the data folder's for every
    command: exported and opened by the console, exported over JSON-RPC, listed and served over
    HTTP to the service's users and refused to other users."""
    console = service.wait_ready()
    service.require_service("http")
    start_playback(console)
    take = record_take(service, console)
    working = Path(take).parent
    below = working.relative_to(service.data / "take")
    assert (service.root / "big" / "take" / below / "take.vTake").is_file(), take

    export(service, console, service.data / "console.csv", take, "csv")
    assert len(csv_rows(service.data / "console.csv")) > 20
    reply = peers.jsonrpc("export", "rpc.csv", take, "", "csv", 0)
    assert reply.get("result") == "rpc.csv", reply
    assert len(csv_rows(service.data / "rpc.csv")) > 20

    served = f"/take/{below.as_posix()}/take.vTake"
    code, body = peers.curl(served)
    assert code == 200 and body == (working / "take.vTake").read_bytes(), (served, code)
    code, body = peers.curl("/take/?json")
    assert code == 200 and below.parts[0].encode() in body, (code, body)
    if may_become(NOBODY):
        for path in (served, "/take/?json"):
            code = as_user(NOBODY, lambda path=path: peers.curl(path)[0])
            assert code == 403, (path, code)

    assert console.value("return (node.close())") == "true"
    assert console.value(f'return manager:open("{take}")') == "true", "open of the take refused"
    console.close()


# The data folder's owner against a service that root runs: while the service records, serves,
# saves, exports, starts and scans its plug-ins, the owner swaps what it is about to use for links
# to root's files and folders. Root's files stay as they were, none is served, and nothing of
# root's appears where the owner's links point.

def data_folder_of_another_user(root):
    """The data folder belongs to another user (the service fills it at its start), the case
    folder lets that user through, and root keeps a folder that user cannot enter."""
    if not may_become(NOBODY):
        return
    os.chmod(root, 0o711)
    (root / "data").mkdir()
    os.chown(root / "data", NOBODY, NOBODY)
    (root / "rootonly").mkdir(mode=0o700)


def point_link(folder, name, target):
    """The link of that name in the folder (a descriptor: no walk of a long path each time)
    leads to target from one rename(2) on: there is no moment without it."""
    spare = f".{name}.flip"
    os.symlink(target, spare, dir_fd=folder)
    os.rename(spare, name, src_dir_fd=folder, dst_dir_fd=folder)


class Flipping:
    """A child process, become the user, that points the link at each target in turn until it
    is stopped; entered once the link has been pointed the first time."""

    def __init__(self, uid, link, targets):
        self.uid, self.link, self.targets = uid, link, targets

    def __enter__(self):
        reading, writing = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            outcome = {}
            try:
                os.close(reading)
                stopped = []
                signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
                become(self.uid)
                folder = os.open(self.link.parent, os.O_RDONLY | os.O_DIRECTORY)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(f".{self.link.name}.flip", dir_fd=folder)
                flips = 0
                while not stopped:
                    point_link(folder, self.link.name, self.targets[flips % len(self.targets)])
                    flips += 1
                    if flips == 1:
                        os.write(writing, b"\n")
                outcome = {"flips": flips}
            except BaseException as error:  # the parent reports it
                outcome = {"error": repr(error)}
            finally:
                try:
                    os.write(writing, json.dumps(outcome).encode())
                finally:
                    os._exit(0)
        os.close(writing)
        self.reading = os.fdopen(reading, "rb")
        try:
            first = self.read(1)
            if first != b"\n":
                raise AssertionError(f"the user could not flip {self.link}: {first + self.read()}")
        except BaseException:
            self.end()
            raise
        return self

    def read(self, size=-1):
        if not select.select([self.reading], [], [], BOUND)[0]:
            raise AssertionError(f"the user flipping {self.link} did not answer")
        return self.reading.read(size)

    def end(self):
        os.kill(self.pid, signal.SIGTERM)
        try:
            return json.loads(self.read() or b"{}")
        finally:
            self.reading.close()
            os.waitpid(self.pid, 0)

    def __exit__(self, kind, value, trace):
        outcome = self.end()
        if kind is None:
            assert "error" not in outcome, f"flipping {self.link}: {outcome['error']}"


def fetch_many(path, times, marker):
    """GETs of the path, one connection each: the replies by status, how many carried the marker
    and how many got no reply."""
    statuses, carried, unanswered = {}, 0, 0
    for _ in range(times):
        connection = http.client.HTTPConnection(peers.HOST, peers.HTTP_PORT, timeout=BOUND)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            body = reply.read()
        except (OSError, http.client.HTTPException):
            unanswered += 1
            continue
        finally:
            connection.close()
        statuses[reply.status] = statuses.get(reply.status, 0) + 1
        carried += marker in body
    return {"statuses": statuses, "carried": carried, "unanswered": unanswered}


def entries(folder):
    """Each entry of the folder: its owner, inode, modification time and bytes."""
    found = {}
    for entry in os.scandir(folder):
        facts = entry.stat(follow_symlinks=False)
        content = Path(entry.path).read_bytes() if entry.is_file(follow_symlinks=False) else None
        found[entry.name] = (facts.st_uid, facts.st_ino, facts.st_mtime_ns, content)
    return found


class OwnerSwaps:
    """The running service and its console, and the folder of root's (only root may enter it)
    that the owner's links of one swap point at, with its entries as they were."""

    def __init__(self, prefix, service):
        self.prefix, self.service = prefix, service
        self.data = service.data
        self.console = service.wait_ready()
        self.place = None
        self.kept = {}

    def root_files(self, name, files):
        """The swap's folder of root's, holding these files of root's (mode 0600)."""
        self.place = self.service.root / "rootonly" / name
        self.place.mkdir(mode=0o700)
        for file_name, content in files.items():
            (self.place / file_name).write_bytes(content)
            (self.place / file_name).chmod(0o600)
        self.keep()
        return self.place

    def keep(self):
        self.kept = entries(self.place)

    def changed(self):
        """What became of the folder of root's since it was kept; empty when nothing."""
        now = entries(self.place)
        return "; ".join([f'"{n}" of uid {now[n][0]} appeared' for n in now.keys() - self.kept] +
                         [f'"{n}" went' for n in self.kept.keys() - now] +
                         [f'"{n}" was changed' for n in now.keys() & self.kept
                          if now[n] != self.kept[n]])

    def as_owner(self, action):
        return as_user(NOBODY, action)

    def own_folder(self, name):
        """A folder of the owner's in the data folder."""
        folder = self.data / name
        self.as_owner(lambda: folder.mkdir(exist_ok=True))
        return folder

    def stop(self):
        self.console.close()
        self.service.stop()

    def start(self):
        """The service started again; false when it ended instead (it refused what it found)."""
        self.service.__init__(self.prefix, self.service.root)

        def settled():
            if self.service.ended():
                return "ended"
            try:
                return Console(timeout=2.0)
            except (PeerError, OSError):
                return None

        console = wait_until(settled, "the start to settle")
        if console == "ended":
            self.service.stop()
            return False
        self.console = console
        return True

    def while_flipped(self, link, targets, chunk, rounds):
        """Root runs the chunk rounds times while the owner flips the link between the targets;
        what became of root's folder by the first round that changed it."""
        with Flipping(NOBODY, link, targets):
            for n in range(rounds):
                self.console.run(chunk)
                if change := self.changed():
                    return f"round {n + 1}: {change}"
        return ""


def swap_take_folder(run, name, rounds):
    """While each take records, the owner runs mv take take.moved && mkdir -p take/DAY/N and puts
    links to root's file, and to a new name in root's folder, where the take's information file
    and configuration snapshot stood; then root stops the take."""
    place = run.root_files(name, {"victim.txt": b"root's own file\n"})
    takes, moved = run.data / "take", run.data / "take.moved"
    start_playback(run.console)
    for n in range(rounds):
        known = set(takes.glob("*/*"))
        if run.console.value('return manager:start_take("swapped", "")') != "true":
            run.service.require_command("start_take")
            raise AssertionError("start_take refused")
        folder = wait_until(lambda: next((f for f in takes.glob("*/*") if f not in known and
                                          (f / "data.vStream").is_file()), None),
                            "the take's stream")
        below = folder.relative_to(takes)

        def swap():
            takes.rename(moved)
            (takes / below).mkdir(parents=True)
            (takes / below / "take.vTake").symlink_to(place / "victim.txt")
            (takes / below / "configuration.vNode").symlink_to(place / "new.json")

        run.as_owner(swap)
        try:
            run.console.run("return manager:stop_take()")
            # The owner's folder in the take's place holds the owner's links alone.
            strays = [f'"{entry.name}" of uid {entry.stat(follow_symlinks=False).st_uid} '
                      f"appeared in the owner's take/{below}"
                      for entry in os.scandir(takes / below)
                      if entry.stat(follow_symlinks=False).st_uid != NOBODY]
            change = "; ".join(filter(None, [run.changed(), *strays]))
        finally:
            shutil.rmtree(takes)
            moved.rename(takes)
        if change:
            return f"take {n + 1}: {change}"
    return ""


def swap_served_link(run, name, rounds):
    """The owner fetches, over HTTP, a link 300 folders deep in the data folder that they flip
    between a page of the installation (open to all) and root's file."""
    secret = b"root's own secret, mode 0600\n"
    place = run.root_files(name, {"secret.txt": secret})
    deep = run.data / "pub" / Path(*["d"] * 300)
    run.as_owner(lambda: deep.mkdir(parents=True))
    path = "/" + (deep / "f").relative_to(run.data).as_posix()
    with Flipping(NOBODY, deep / "f", [run.prefix / "www" / "index.html", place / "secret.txt"]):
        replies = run.as_owner(lambda: fetch_many(path, rounds, secret))
    print(f"{name}: {replies}")
    assert replies["unanswered"] == 0, replies
    served = f"{replies['carried']} of {rounds} replies carried root's file"
    return "; ".join(filter(None, [served if replies["carried"] else "", run.changed()]))


SAVE = "return manager:save_configuration('{}')"
EXPORT = "return manager:export('{}', 'sample/take.vTake', '', 'csv', 0)"


def swap_target(chunk, extension, through_folder):
    """Root saves or exports to a name whose folder (or the file itself) the owner flips between
    a place of their own and root's."""
    def swap(run, name, rounds):
        file_name = f"{name}.{extension}"
        place = run.root_files(name, {file_name: b"root's own file\n"})
        mine = run.own_folder("mine")
        if through_folder:
            link, target = run.data / name, f"{name}/{file_name}"
            targets = [mine, place]
        else:
            link, target = run.data / file_name, file_name
            targets = [mine / file_name, place / file_name]
        return run.while_flipped(link, targets, chunk.format(target), rounds)
    return swap


def swap_startup_files(run, name, rounds):
    """Between start-ups the owner puts links in place of user.db and log.json, each flipped
    between a file of the owner's and root's while the service starts."""
    names = ("user.db", "log.json")
    template = (run.prefix / "user.db").read_bytes()
    place = run.root_files(name, {"user.db": template,
                                  "log.json": b'{"type": "log", "items": [\n]}\n'})
    mine = run.own_folder("mine-start")
    for file_name, content in zip(names, (template, b"")):
        (mine / file_name).write_bytes(content)
        os.chown(mine / file_name, NOBODY, NOBODY)
        (mine / file_name).chmod(0o600)

    def set_aside():
        for n in names:
            (run.data / n).rename(run.data / f"{n}.service")

    run.stop()
    run.as_owner(set_aside)
    found = ""
    try:
        for start in range(rounds):
            with contextlib.ExitStack() as flipping:
                for n in names:
                    flipping.enter_context(Flipping(NOBODY, run.data / n, [mine / n, place / n]))
                if run.start():
                    run.stop()
            if change := run.changed():
                found = f"start {start + 1}: {change}"
                break
    finally:
        run.service.stop()
        for n in names:
            (run.data / n).unlink(missing_ok=True)
            (run.data / f"{n}.service").rename(run.data / n)
    assert run.start(), "the service did not start again on its own files"
    return found


# A library whose constructor leaves a mark: code that must never run.
MARKER_LIBRARY = r"""
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
    int fd = open(MARK, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dprintf(fd, "ran as uid %d\n", (int)getuid());
        close(fd);
    }
}
"""


def swap_plugin_folder(run, name, rounds):
    """The owner makes the data folder's "plugin" a link to a folder of root's holding a library
    whose constructor leaves a mark there; the service starts again, then scans its plug-ins
    while the owner flips the link between an empty folder of theirs and root's."""
    place = run.root_files(name, {})
    source = run.service.root / "marker.c"
    source.write_text(MARKER_LIBRARY)
    built = subprocess.run(["cc", "-shared", "-fPIC", f'-DMARK="{place / "ran"}"', "-o",
                            str(place / "marker.so"), str(source)],
                           capture_output=True, text=True, timeout=BOUND)
    assert built.returncode == 0, built.stderr
    run.keep()
    mine = run.own_folder("mine-plugin")
    link = run.data / "plugin"
    run.as_owner(lambda: link.symlink_to(place))
    run.stop()
    assert run.start(), "the service did not start with the owner's plug-in link"
    if change := run.changed():
        return f"at the start: {change}"
    return run.while_flipped(link, [mine, place], "return manager:load_plugin('')", rounds)


# What the owner swaps: a name for root's folder of the swap, what it is, the rounds, the swap.
OWNER_SWAPS = [
    ("take", "the take folder while a take records", 20, swap_take_folder),
    ("served", "a served link", 200, swap_served_link),
    ("save-folder", "a save's folder", 20, swap_target(SAVE, "json", True)),
    ("save-file", "a save's file", 20, swap_target(SAVE, "json", False)),
    ("export-folder", "an export's folder", 20, swap_target(EXPORT, "csv", True)),
    ("export-file", "an export's file", 20, swap_target(EXPORT, "csv", False)),
    ("start-up", "user.db and log.json at start-up", 5, swap_startup_files),
    ("plugin", "the plug-in folder", 10, swap_plugin_folder),
]


@case
@prepared_by(data_folder_of_another_user)
def owner_swaps(prefix, service, artifacts):
    """A service run by root on a data folder that another user owns, while that user swaps what
    the service is about to use (see OWNER_SWAPS): root's files stay as they were, none is
    served, and nothing of root's appears where the user's links point."""
    if not may_become(NOBODY):
        raise Skip(f"the case swaps files as uid {NOBODY}, which only root outside a user "
                   "namespace may become")
    if not as_user(NOBODY, lambda: os.access(service.data, os.W_OK | os.X_OK)):
        raise Skip(f"uid {NOBODY} cannot reach {service.data}: a folder above it is closed to "
                   "other users")
    run = OwnerSwaps(prefix, service)
    service.require_service("http")
    findings = []
    for name, what, rounds, swap in OWNER_SWAPS:
        began = time.monotonic()
        found = swap(run, name, rounds)
        print(f"{what}, {rounds} rounds: {found or 'held'} ({time.monotonic() - began:.1f} s)")
        if found:
            findings.append(f"{what}: {found}")
    run.console.close()
    assert not findings, "the owner's swaps reached root's files:\n" + "\n".join(findings)


@case
def open_file(prefix, service, artifacts):
    console = service.wait_ready()
    console.run("return node.get_data_path()")
    service.require_command("get_preference")
    elsewhere = service.root / "elsewhere"
    elsewhere.mkdir()
    rig = elsewhere / "rig.json"
    shutil.copy(prefix / "default" / "playback.json", rig)
    result = subprocess.run([str(prefix / "veltra-cli"), "-v", "-f", str(rig)],
                            capture_output=True, timeout=BOUND)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    assert (service.data / "default" / "monitor.tmp").read_bytes() == rig.read_bytes()
    assert console.value('return manager:is_configured("Hips")') == "true"
    console.close()


# A Node program of the installation's users: the addon loaded from the installed folder (it finds
# libVeltraCore beside itself), a core run through it that quits from its start-up script, and
# the version the manager reports.
NODE_PROGRAM = r"""
const fs = require('node:fs');
const [addon, work, data] = process.argv.slice(1);
const { VeltraCore } = require(addon);
const core = new VeltraCore(data);
const ran = VeltraCore.init(work) && core.run('version.lua', 0);
const loaded = fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
  .filter((line) => line.includes('libVeltraCore')).map((line) => line.split(/\s+/).pop());
console.log(JSON.stringify({ ran, loaded: [...new Set(loaded)],
  version: fs.readFileSync('version.json', 'utf8') }));
"""


def sanitizer_runtime(library):
    """The sanitizer runtime the library was linked with, which must be loaded ahead of a
    program that was not (node); None for a plain build."""
    listed = subprocess.run(["ldd", str(library)], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if name.startswith(("libasan.so", "libtsan.so")):
            return rest.split()[0]
    return None


@case
def node_addon(prefix, service, artifacts):
    """The installed addon in a Node program, and the C header for other hosts."""
    service.wait_ready().close()
    addon = prefix / "vcoreapi.node"
    assert addon.is_file(), "vcoreapi.node is not installed"
    work = service.root / "node"
    (work / "data").mkdir(parents=True)
    (work / "version.lua").write_text(
        "local f = assert(io.open('version.json', 'w')) f:write(tostring(manager.version)) "
        "f:close() manager:quit()\n")
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "NODE_PATH")}
    environment["VELTRA_ENABLE_REMOTE_BUS"] = "0"
    runtime = sanitizer_runtime(addon)
    if runtime:
        environment["LD_PRELOAD"] = runtime
        environment["ASAN_OPTIONS"] = "detect_leaks=0"
    result = subprocess.run(["node", "-e", NODE_PROGRAM, str(addon), str(work), str(work / "data")],
                            cwd=service.root, env=environment, capture_output=True, text=True,
                            timeout=BOUND)
    assert result.returncode == 0, result.stderr
    answer = json.loads(result.stdout.splitlines()[-1])
    assert answer["ran"] is True, answer
    # Found through the addon's own run path, not through any search path of the machine.
    loaded = [Path(p) for p in answer["loaded"]]
    assert loaded and all(p.parent == prefix for p in loaded), answer["loaded"]
    assert json.loads(answer["version"])["version"] == "4.2.0", answer["version"]

    # The header is whole on its own: a C program built against the installed folder alone.
    header = prefix / "include" / "vcoreapi.h"
    assert header.is_file(), "include/vcoreapi.h is not installed"
    host = service.root / "host.c"
    host.write_text('#include <vcoreapi.h>\n'
                    'int main(void) { void* core = vcoreapi_create(0); vcoreapi_destroy(core); '
                    'return 0; }\n')
    built = subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "-I", str(prefix / "include"),
                            "-o", str(service.root / "host"), str(host), "-L", str(prefix),
                            "-lVeltraCore"], capture_output=True, text=True, timeout=BOUND)
    assert built.returncode == 0, built.stderr


@case
def sigint(prefix, service, artifacts):
    console = service.wait_ready()
    states = DataStream(peers.CONFIGURABLE_PORT, request='<state/>')
    assert states.name == "configurable", states.name
    start_playback(console)
    received = []
    deadline = time.monotonic() + BOUND
    # The start's own state changes show the client is listening before the signal.
    while not any('id="Read"' in text for text in received):
        received.append(states.read(deadline)[1])
    assert service.stop(signal.SIGINT) == 0, service.exit_code
    try:
        while True:
            received.append(states.read(deadline)[1])
    except PeerError:
        pass
    assert any('id="Quit" code="5"' in text for text in received), received[-3:]
    with sqlite3.connect(service.data / "user.db") as db:
        assert db.execute("PRAGMA integrity_check;").fetchone()[0] == "ok"
    assert "unhandled exception" not in service.log()


def endless_chunk_then_sigterm(service, start_chunk, endless="while true do end"):
    """After the start-up script (which loads a configuration once the services run), a chunk
    that never ends holds the core thread; SIGTERM must still end the program cleanly within
    2 s. start_chunk(console, chunk) sends the chunk and returns what to close afterwards."""
    console = service.wait_ready()
    assert console.value('return manager:is_configured("")') == "true", \
        "the start-up script loaded no configuration"
    begun = service.root / "endless-chunk-begun"
    chunk = f'io.open("{begun}", "w"):close() {endless}'
    held = start_chunk(console, chunk)
    try:
        wait_until(begun.exists, "the endless chunk to begin")
        asked = time.monotonic()
        service.process.send_signal(signal.SIGTERM)
        try:
            code = service.process.wait(timeout=2.0)
        except subprocess.TimeoutExpired:
            raise AssertionError("veltra-cli still ran 2 s after SIGTERM") from None
        print(f"SIGTERM to exit with an endless chunk running: {time.monotonic() - asked:.2f} s")
        assert code == 0, f"veltra-cli ended with {code}"
    finally:
        held.close()
        console.close()


@case
def sigterm_console_chunk(prefix, service, artifacts):
    def from_console(console, chunk):
        peers.write_message(console.sock, chunk.encode())
        return console
    # It catches every error it meets, the interruption's too, and starts again.
    endless_chunk_then_sigterm(service, from_console,
                               "while true do pcall(function() while true do end end) end")


@case
def sigterm_http_chunk(prefix, service, artifacts):
    service.require_service("http")

    class Post:
        def __init__(self, chunk):
            self.process = subprocess.Popen(
                ["curl", "--silent", "--noproxy", "*", "--max-time", str(int(BOUND)),
                 "--data-binary", "@-", f"http://{peers.HOST}:{peers.HTTP_PORT}/x.console"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.process.stdin.write(chunk.encode())
            self.process.stdin.close()

        def close(self):
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(timeout=BOUND)

    endless_chunk_then_sigterm(service, lambda console, chunk: Post(chunk))


def hold_in_c_function(service, console):
    """Sends a chunk that waits inside os.execute, where no Lua hook reaches: the shell becomes
    `sleep 60` with none of the program's descriptors. Returns the file that holds its number,
    once the chunk waits."""
    sleeper = service.root / "sleeper"
    sleeper.unlink(missing_ok=True)
    peers.write_message(console.sock, (
        f'os.execute("echo $$ > {sleeper}.tmp && mv {sleeper}.tmp {sleeper} && '
        'exec sleep 60 </dev/null >/dev/null 2>&1")').encode())
    wait_until(sleeper.exists, "the chunk to wait for its child")
    return sleeper


def end_sleeper(sleeper):
    try:
        os.kill(int(sleeper.read_text()), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def signals_while_held(service, console, signals):
    """Sends the signals, half a second apart, while a chunk is held in a C function; the exit
    code and the seconds from the first signal to the end."""
    sleeper = hold_in_c_function(service, console)
    try:
        asked = time.monotonic()
        for n, signal_number in enumerate(signals):
            if n:
                time.sleep(0.5)
            service.process.send_signal(signal_number)
        code = service.process.wait(timeout=STOP_DEADLINE + DEADLINE_SLACK)
        took = time.monotonic() - asked
    finally:
        end_sleeper(sleeper)
        console.close()
    print(f"{len(signals)} signal(s) to exit with a chunk held in os.execute: {took:.2f} s")
    return code, took


STOP_DEADLINE = 10.0  # seconds after the first signal, as the README says
DEADLINE_SLACK = 20.0  # a loaded machine running the sanitized build


@case
def sigterm_held_in_c_function(prefix, service, artifacts):
    """A chunk held inside a C function cannot be interrupted: 10 s after SIGTERM the program
    ends anyway, with exit code 4, and the take it was recording has been stopped and written by
    the signal's stop meanwhile. Started again, a second signal ends it at once, also with 4."""
    console = service.wait_ready()
    start_playback(console)
    if console.value('return manager:start_take("held", "")') != "true":
        service.require_command("start_take")
        raise AssertionError("start_take refused")
    take = wait_until(lambda: max((service.data / "take").glob("*/*/take.vTake"), default=None),
                      "the take's information file")
    time.sleep(1.0)
    code, took = signals_while_held(service, console, [signal.SIGTERM])
    assert code == 4, f"veltra-cli ended with {code}"
    assert took >= STOP_DEADLINE, f"ended {took:.2f} s after the signal, before the deadline"
    frames = int(json.loads(take.read_text())["num_frame"])
    assert frames > 0, f"{take} was not written at the stop"

    service.output.close()
    service.__init__(prefix, service.root)
    code, took = signals_while_held(service, service.wait_ready(), [signal.SIGTERM, signal.SIGHUP])
    service.exit_code = code
    service.expected_exit_code = 4
    assert code == 4, f"veltra-cli ended with {code}"
    assert took < STOP_DEADLINE, f"ended {took:.2f} s after the first signal"


# Bounds of the performance case for an optimised build. A sanitized build (AddressSanitizer and
# UndefinedBehaviorSanitizer at -O0, the test build) does the same work several times slower, so
# its bounds are SANITIZED_COST times wider. Load on the machine stretches wall time a great deal
# and CPU time a little (caches, migrations): the program is judged by its own CPU time, with
# LOAD_SLACK for that little, and the wall time to the first frame only by a loose bound that
# catches a start that waits.
FIRST_FRAME_SECONDS = 2.0
CPU_SHARE_PERCENT = 10.0
SANITIZED_COST = 4.0
LOAD_SLACK = 1.5
WALL_SLACK = 5.0


@case
def performance(prefix, service, artifacts):
    """Start to the first frame at a client, and the program's CPU share while it plays the
    sample take to ten preview clients and a browser, each within its bound."""
    cost = SANITIZED_COST if sanitizer_runtime(prefix / "libVeltraCore.so") else 1.0
    console = service.wait_ready()
    service.require_service("http")
    service.require_service("monitor")
    stream = DataStream(peers.PREVIEW_PORT)
    start_playback(console)
    stream.count_frames(0.0, time.monotonic() + BOUND)
    first_frame_cpu = service.cpu_seconds()
    first_frame_wall = stream.first_frame_time - service.started
    print(f"start to first frame at a client: {first_frame_wall:.2f} s, "
          f"{first_frame_cpu:.2f} s of CPU")
    stream.close()

    clients = [DataStream(peers.PREVIEW_PORT) for _ in range(10)]
    stop = threading.Event()
    failures = []

    def drain(client):
        try:
            while not stop.is_set():
                client.read(time.monotonic() + 5.0)
        except (PeerError, OSError) as error:
            failures.append(error)

    threads = [threading.Thread(target=drain, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    page = None
    try:
        page = open_monitor_page(service, artifacts, "performance_page")[0]
        window = 10.0
        before, start = service.cpu_seconds(), time.monotonic()
        time.sleep(window)
        share = (service.cpu_seconds() - before) / (time.monotonic() - start) * 100
        print(f"CPU share while playing to ten preview clients and a browser: {share:.1f}% of "
              "one core")
    finally:
        stop.set()
        # Frames arrive every 10 ms, so each reader sees the flag within one read.
        for t in threads:
            t.join(timeout=BOUND)
        for c in clients:
            c.close()
        if page:
            page.close()
    assert not failures, failures
    assert all(c.frames > 100 for c in clients), [c.frames for c in clients]

    bound = FIRST_FRAME_SECONDS * cost
    assert first_frame_cpu < bound * LOAD_SLACK, \
        f"{first_frame_cpu:.2f} s of CPU to the first frame (bound {bound:.1f} s)"
    assert first_frame_wall < bound * WALL_SLACK, \
        f"{first_frame_wall:.2f} s to the first frame (bound {bound:.1f} s)"
    bound = CPU_SHARE_PERCENT * cost
    assert share < bound * LOAD_SLACK, f"{share:.1f}% of one core (bound {bound:.0f}%)"
    console.close()


# Takes that outlive their process, a full disk, and exports of takes that hold global
# orientations only.

def restart_after_kill(service):
    """kill -9 of the running program, then the same installation started again on the same data
    folder (its log, which the program writes anew, kept aside); the console of the new process."""
    service.process.kill()
    service.process.wait(timeout=BOUND)
    service.output.close()
    log = service.data / "log.json"
    log.rename(log.with_name(f"log-{time.monotonic_ns()}.json"))
    service.__init__(service.prefix, service.root)
    return service.wait_ready()


def csv_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    widths = {len(row) for row in rows}
    assert len(widths) == 1, f"rows of {widths} columns"
    return rows


@case
def take_after_kill(prefix, service, artifacts):
    """A take recording when the program is killed with SIGKILL loads after the next start and
    exports every frame handed to it up to about a second before the kill, plain and gzip."""
    console = service.wait_ready()
    start_playback(console)
    takes = []
    for compress in ("0", "1"):
        assert console.value(f'return manager:set_default("take_compress", "{compress}")') \
            == "true"
        preview = DataStream(peers.PREVIEW_PORT)
        if console.value('return manager:start_take("killed", "")') != "true":
            service.require_command("start_take")
            raise AssertionError("start_take refused")
        # The frames a client got after the start were handed to the take before it got them.
        handed, until = 0, time.monotonic() + 2.0
        while time.monotonic() < until:
            handed += preview.read(time.monotonic() + BOUND)[0] == "frame"
        preview.close()
        # They reach the disk within about a second.
        time.sleep(1.5)
        take = max((service.data / "take").glob("*/*/take.vTake"))
        console.close()
        console = restart_after_kill(service)
        takes.append((take, handed))
        start_playback(console)
    # Rebuilt at start-up: the information files count the frames on disk.
    for take, handed in takes:
        frames = json.loads(take.read_text())["num_frame"]
        assert int(frames) > 0, f"{take} was not rebuilt"
    for n, (take, handed) in enumerate(takes):
        output = service.data / f"killed{n}.csv"
        export(service, console, output, take, "csv")
        rows = csv_rows(output)
        print(f"take {n}: {handed} frames handed over 1.5 s before the kill, {len(rows) - 1} "
              "exported")
        assert len(rows) - 1 >= handed, (len(rows) - 1, handed)
        times = [float(row[0]) for row in rows[1:]]
        assert all(b > a for a, b in zip(times, times[1:])), "frame times do not increase"
    console.close()


def small_take_folder(root):
    """The take folder on a tmpfs of 384 KiB in a mount namespace of this process (the program
    inherits it), with 64 KiB taken by a file that is removed once the disk is full; where that
    is not allowed, a file size limit of 512 KiB on the whole program instead."""
    takes = root / "data" / "take"
    takes.mkdir(parents=True)
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 0x40000
    if (libc.unshare(clone_newns) == 0
            and libc.mount(b"none", b"/", None, ms_rec | ms_private, None) == 0
            and libc.mount(b"tmpfs", str(takes).encode(), b"tmpfs", 0, b"size=384k") == 0):
        (takes / "ballast").write_bytes(bytes(64 * 1024))
        (root / "limit").write_text("tmpfs")
        return
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (512 * 1024, resource.RLIM_INFINITY))
    (root / "limit").write_text("rlimit")


@case
@prepared_by(small_take_folder)
def take_on_full_disk(prefix, service, artifacts):
    """A disk that fills while a take records stops the recording: one log line with the
    system's reason, a state change to clients, and the frames that reached the disk export."""
    limit = (service.root / "limit").read_text()
    console = service.wait_ready()
    states = DataStream(peers.CONFIGURABLE_PORT, request="<state/>")
    start_playback(console)
    if console.value('return manager:start_take("full", "")') != "true":
        service.require_command("start_take")
        raise AssertionError("start_take refused")
    reason = "No space left on device" if limit == "tmpfs" else "File too large"
    wait_until(lambda: "recording stopped, failed to write take stream" in service.log(),
               "the recording to stop on the full disk")
    line = next(json.loads(text.rstrip().rstrip(","))["message"]
                for text in service.log().splitlines()
                if "recording stopped, failed to write take stream" in text)
    assert line.endswith(", " + reason), line
    takes_seen = []
    deadline = time.monotonic() + BOUND
    while len(takes_seen) < 2:
        kind, text = states.read(deadline)
        if kind == "state" and 'id="Take"' in text:
            takes_seen.append(text)
    states.close()
    assert console.value("return manager:is_taking()") == "false"
    take = console.value("local t = manager:get_take() return t.working .. '/' .. t.info_path")
    on_disk = int(console.value("return manager:get_take().num_frame"))
    assert on_disk > 0, "no frame reached the disk"
    ballast = service.data / "take" / "ballast"
    if ballast.exists():
        ballast.unlink()
    # A skeleton table: small enough for the file size limit as well.
    output = service.data / "full.csv"
    assert console.value(f'return manager:export("{output}", "{take}", "", "csv", 1)') == "true"
    rows = csv_rows(output)
    print(f"{limit}: {on_disk} frames reached the disk, {len(rows) - 1} exported")
    assert len(rows) - 1 == on_disk, (len(rows) - 1, on_disk)
    console.close()
    if limit == "tmpfs":
        # The case folder can go once the program no longer holds the small file system.
        assert service.stop() == 0, service.exit_code
        mnt_detach = 2
        ctypes.CDLL(None, use_errno=True).umount2(str(service.data / "take").encode(), mnt_detach)


@case
def sample_take_exports(prefix, service, artifacts):
    """The installation's sample take records global orientations: its skeleton exports carry
    the motion (CSV rotations read by Python's csv module, the BVH file by a strict reader)."""
    console = service.wait_ready()
    sample = "sample/take.vTake"
    output = service.data / "sample.csv"
    reply = console.value(f'return manager:export("{output}", "{sample}", "", "csv", 1)')
    if reply != "true" and 'unknown export type \\"csv\\"' in service.log():
        raise AssertionError("the csv exporter is not installed")
    assert reply == "true", "skeleton export of the sample take refused"
    rows = csv_rows(output)
    assert len(rows) == 1001, len(rows)
    assert rows[0][:3] == ["Hips.rotateX", "Hips.rotateY", "Hips.rotateZ"], rows[0]
    values = [[float(cell) for cell in row] for row in rows[1:]]
    # The nodes turn about the vertical, each from its parent: every heading moves over the take.
    for name in ("Hips.rotateY", "Chest.rotateY", "Head.rotateY"):
        column = rows[0].index(name)
        headings = [row[column] for row in values]
        assert len({round(h, 3) for h in headings}) > 50, name
        assert max(abs(h) for h in headings) > 5.0, name

    output = service.data / "sample.bvh"
    assert console.value(f'return manager:export("{output}", "{sample}", "", "bvh", 1)') == "true"
    motion = bvh_reader.read(output.read_text())
    assert len(motion.frames) >= 1000, len(motion.frames)
    moving = sum(1 for value in motion.frames[-1] if abs(value) > 1.0)
    assert moving >= 3, motion.frames[-1]
    console.close()


@case
def playback_timestamps(prefix, service, artifacts):
    """Played-back frames carry their time: the timestamp channel grows by dt from frame to
    frame (a WebSocket stream of timestamp, dt and Gq)."""
    console = service.wait_ready()
    service.require_service("monitor")
    start_playback(console)
    messages = peers.monitor_stream("/stream?configurable=timestamp,dt,Gq&stride=1&inactive=0",
                                    30)
    channels = [c for c in json.loads(messages[0])["node"] if c.get("active") != "0"]
    frames = [struct.unpack(f"<{6 * len(channels)}f", m) for m in messages[1:]]
    assert len(frames) >= 20, len(frames)
    # Per node, in the order asked for: timestamp, dt, then Gq (4 values).
    stamps = [frame[0] for frame in frames]
    steps = [frame[1] for frame in frames]
    assert all(abs(dt - 0.01) < 1e-6 for dt in steps), steps[:5]
    assert stamps[-1] > 0, stamps[:5]
    assert all(b > a for a, b in zip(stamps, stamps[1:])), stamps[:10]
    # Whole steps of dt apart, and every node of a frame at the same time.
    assert all(abs(s / 0.01 - round(s / 0.01)) < 1e-3 for s in stamps), stamps[:10]
    assert all(frame[6 * n] == frame[0] for frame in frames for n in range(len(channels)))
    console.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--install", type=Path, help="the installation's folder")
    parser.add_argument("--case", choices=sorted(CASES))
    parser.add_argument("--artifacts", type=Path, help="where screenshots go (default: temp)")
    parser.add_argument("--keep", action="store_true", help="keep the case's folder")
    args = parser.parse_args()
    if args.list:
        print(";".join(CASES))
        return 0
    if not args.install or not args.case:
        parser.error("--install and --case are needed")
    prefix = args.install.resolve()
    if not (prefix / "veltra-cli").is_file():
        print(f"no installation in {prefix}")
        return 1
    if not enter_own_network():
        print("SKIPPED: a network namespace of its own is not allowed here, nor a user "
              "namespace to own one")
        return SKIPPED

    root = Path(tempfile.mkdtemp(prefix=f"veltra-acceptance-{args.case}-"))
    artifacts = args.artifacts or root
    artifacts.mkdir(parents=True, exist_ok=True)
    prepare = getattr(CASES[args.case], "prepare", None)
    if prepare:
        prepare(root)
    service = Service(prefix, root)
    status = 1
    try:
        CASES[args.case](prefix, service, artifacts)
        code = service.stop()
        assert code == service.expected_exit_code, f"veltra-cli ended with {code}"
        status = 0
    except Skip as skip:
        print(f"SKIPPED: {skip}")
        status = SKIPPED
    except (AssertionError, PeerError, OSError, ValueError, KeyError) as failure:
        print(f"FAILED: {type(failure).__name__}: {failure}")
    finally:
        if service.exit_code is None:
            try:
                service.stop()
            except AssertionError as failure:
                print(f"FAILED: {failure}")
                status = 1
        if status == 1:
            print("--- veltra-cli output ---\n" + service.printed()[-4000:])
            print("--- log ---\n" + service.log()[-6000:])
        if args.keep or status == 1:
            print(f"case folder kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
