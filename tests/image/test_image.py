"""The node's image as its users run it: under podman with the hardening flags, against a
real relay; the same node again from a second container on the same volume, and one refused
while the first runs; its health check; the compose file under Debian's podman-compose; and
the fleet manifest's pod under `podman kube play`, with nothing prepared on the machine.

The containers are on the networks podman gives them by default, as users run them (a
bridge of their own, through which the machine is their router), and the relay listens
on the machine's own address, which they reach through it; the compose file and the pod
template run unchanged but for the image's name and the relay's address.

Run by packaging/image/test-image.sh, which names the image in TAVRIN_IMAGE and its
architecture in TAVRIN_IMAGE_ARCH (root, podman and a built image: no CTest test)."""

import copy
import hashlib
import io
import json
import os
import re
import subprocess
import tarfile
import time
import unittest

import yaml  # podman-compose's own dependency (python3-yaml)

from support.cases import RelayCase
from support.kernel import landlock_abi
from support.process import split_lines, strip_time
from support.relay import Reply

IMAGE = os.environ.get("TAVRIN_IMAGE") or "TAVRIN_IMAGE-is-not-set"
ARCH = os.environ.get("TAVRIN_IMAGE_ARCH") or "amd64"
DEB = os.environ.get("TAVRIN_DEB") or "/TAVRIN_DEB-is-not-set"
# What build-image.sh says the image holds, file by file with the Debian 13 package each came
# from, and the folder of those packages as apt downloaded them.
CONTENTS = os.environ.get("TAVRIN_IMAGE_CONTENTS") or "/TAVRIN_IMAGE_CONTENTS-is-not-set"
ARCHIVES = os.environ.get("TAVRIN_IMAGE_ARCHIVES") or "/TAVRIN_IMAGE_ARCHIVES-is-not-set"
PROBE = os.environ.get("TAVRIN_ESCAPE_PROBE") or "/TAVRIN_ESCAPE_PROBE-is-not-set"
# For an image of another architecture: the qemu-user program (a static one of this
# machine's) that runs its programs, bind-mounted into each container and run in their
# place, while the image's loader, libraries and files serve them as they would natively.
QEMU = os.environ.get("TAVRIN_IMAGE_QEMU", "")
EMULATED = bool(QEMU)
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMPOSE = os.path.join(TOP, "packaging", "compose", "compose.yaml")
MANIFEST = os.path.join(TOP, "packaging", "kubernetes", "tavrinnode.yaml")

UID = GID = 10001
STATE = "/var/lib/tavrinnode"
KEY_IN_STATE = "Quillmarsh/tavrin-node-key.json"
# Also no tmpfs on /tmp, /var/tmp and /run, which --read-only alone would give.
HARDENING = ["--read-only", "--read-only-tmpfs=false", "--cap-drop=all",
             "--security-opt=no-new-privileges"]
STOPPED = "KELDRAN background validator node stopped"
TRIPLET = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu",
           "armhf": "arm-linux-gnueabihf", "riscv64": "riscv64-linux-gnu"}[ARCH]
PLATFORM = {"amd64": ("amd64", ""), "arm64": ("arm64", ""), "armhf": ("arm", "v7"),
            "riscv64": ("riscv64", "")}[ARCH]
EMULATED_WHY = ("qemu-user installs no seccomp filter for the program it runs (it would "
                "apply to the emulator) and has no Landlock calls")
SAME_FILES_WHY = ("the compose file and the manifest are the same for every architecture; "
                  "they are run with this machine's image")


def machine_address():
    """This machine's own IPv4 address, the source of its default route."""
    # A route is looked up, no packet sent.
    out = subprocess.run(["ip", "-4", "route", "get", "1.1.1.1"], capture_output=True,
                         text=True, check=True).stdout
    m = re.search(r"\bsrc (\S+)", out)
    if not m or m.group(1).startswith("127."):
        raise AssertionError("no address of this machine for the containers to reach: " + out)
    return m.group(1)


def podman(*args, check=True, timeout=120):
    """Runs podman with `args`; returns the CompletedProcess, its outputs as text."""
    p = subprocess.run(["podman"] + list(args), capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    if check and p.returncode != 0:
        raise AssertionError("podman %s: status %d: %s" % (" ".join(args), p.returncode,
                                                          p.stderr.strip()))
    return p


def inspect(name, fmt):
    return podman("inspect", "--format", fmt, name).stdout.strip()


def proc_status(pid):
    """/proc/PID/status as {field: value}."""
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def needed(path):
    """The NEEDED entries of the ELF file at `path`."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", out)


def package_files(package, version):
    """The files of the downloaded Debian package `package` at `version`, as {path: bytes},
    a link's path holding the bytes of the file it leads to within the package."""
    name = "%s_%s_" % (package, version.replace(":", "%3a"))
    path = next(os.path.join(ARCHIVES, name + a + ".deb") for a in (ARCH, "all")
                if os.path.exists(os.path.join(ARCHIVES, name + a + ".deb")))
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True,
                         check=True).stdout
    files, links = {}, {}
    with tarfile.open(fileobj=io.BytesIO(tar)) as deb:
        for m in deb:
            name = os.path.normpath("/" + m.name)
            if m.isfile():
                files[name] = deb.extractfile(m).read()
            elif m.issym():
                links[name] = os.path.normpath(os.path.join(os.path.dirname(name), m.linkname))
    for name, target in links.items():
        while target in links:
            target = links[target]
        if target in files:
            files[name] = files[target]
    return files


def file_state(path):
    """What tells a file was left as it was: its bytes, inode, times, mode and owner."""
    st = os.stat(path)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return digest, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_mode, st.st_uid, st.st_gid


class ImageCase(RelayCase):
    """A RelayCase whose node runs in containers: each container, volume and pod it makes
    is removed at its end, and what the node logged is checked for its private key as any
    node's output is (`key_path` is set to the key file on the volume)."""

    def setUp(self):
        super().setUp()
        self.prefix = "tavrin-test-%d-%s" % (os.getpid(), self._testMethodName[5:25])

    def tearDown(self):
        # Containers, pods and volumes go first, while the files they were made from are
        # still there, and their logs are recorded for the check for a leaked key.
        self.doCleanups()
        super().tearDown()

    def new_relay(self, **kw):
        """A test relay on the machine's own address, which a container reaches."""
        return super().new_relay(host=machine_address(), **kw)

    def name(self, what):
        return "%s-%s" % (self.prefix, what)

    def volume(self, what="state"):
        """A new named volume; returns (its name, its folder on this machine)."""
        name = self.name(what)
        podman("volume", "create", name)
        self.addCleanup(podman, "volume", "rm", "-f", name, check=False)
        folder = inspect(name, "{{.Mountpoint}}")
        self.key_path = os.path.join(folder, KEY_IN_STATE)
        return name, folder

    def run_node(self, name, *args, relays=None, volume=None, image=IMAGE, options=()):
        """Starts the image's node in the container `name` under the hardening flags, with
        its state on `volume`; returns the container's name."""
        cmd = ["run", "-d", "--name", name] + HARDENING + list(options)
        if EMULATED:
            cmd += ["-v", QEMU + ":/qemu:ro", "--entrypoint", "/qemu", "--health-cmd",
                    json.dumps(["/qemu", "/usr/bin/tavrinnode-healthcheck", "-live"])]
            args = ("/usr/bin/tavrinnode",) + args
        if volume:
            cmd += ["-v", "%s:%s" % (volume, STATE)]
        if relays is not None:
            cmd += ["-e", "KELDRAN_RELAY_URLS=" + ",".join(relays)]
        self.addCleanup(self.remove, name)
        podman(*(cmd + [image] + list(args)))
        return name

    def remove(self, name):
        self.record_logs(name)
        podman("rm", "-f", "-v", "-t", "0", name, check=False)

    def record_logs(self, name):
        """The container's log, as the leak check and the test read it."""
        p = podman("logs", name, check=False)
        if p.returncode == 0:
            self._outputs.append(("podman logs " + name, split_lines(p.stderr.encode()),
                                  self.dir))
        self._learn_keys()  # while the volume is there
        return [strip_time(l) for l in p.stderr.splitlines()]

    def wait_log(self, name, regex, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            lines = [strip_time(l) for l in podman("logs", name).stderr.splitlines()]
            if any(re.search(regex, l) for l in lines):
                return lines
            if time.monotonic() > deadline:
                self.fail("no line matching %r from %s within %ss: %s" % (regex, name, timeout,
                                                                          lines))
            time.sleep(0.1)

    def wait_heartbeats(self, n=1, timeout=30):
        """The relay's first `n` heartbeats, once they have come, each signature verified."""
        deadline = time.monotonic() + timeout
        while len(self.relay.heartbeats) < n:
            self.assertLess(time.monotonic(), deadline, "no heartbeat within %ss" % timeout)
            time.sleep(0.05)
        beats = self.relay.heartbeats[:n]
        self.assertTrue(all(b["valid"] for b in beats), beats)
        return beats

    def stop(self, name):
        """`podman stop`; returns (the seconds from its start to the node's end, the exit
        status, the last line). Podman's own work after the end, such as its clean-up of
        the container's mounts, is not counted."""
        start = time.time()
        podman("stop", "-t", "10", name)
        finished = inspect(name, "{{.State.FinishedAt.Unix}} {{.State.FinishedAt.Nanosecond}}")
        seconds, nanos = (int(x) for x in finished.split())
        took = seconds + nanos / 1e9 - start
        return took, int(inspect(name, "{{.State.ExitCode}}")), self.record_logs(name)[-1]

    def exec(self, name, *cmd):
        """Runs `cmd` in the running container `name`, as the kubelet and podman's health
        checks do (no shell); returns (exit status, standard output)."""
        p = podman("exec", name, *((("/qemu",) if EMULATED else ()) + cmd), check=False)
        return p.returncode, p.stdout.strip()

    def health_check(self, name):
        """Runs the container's health check as podman does on its schedule; returns what
        the check printed, once it passed."""
        p = podman("healthcheck", "run", name, check=False)
        log = json.loads(inspect(name, "{{json .State.Health.Log}}"))
        self.assertEqual((p.returncode, log[-1]["ExitCode"]), (0, 0), log[-1]["Output"])
        return log[-1]["Output"]

    def identity(self, lines):
        """(node ID, public key) of the identity report in `lines`."""
        found = dict(l.split(":", 1) for l in lines
                     if l.startswith(("Node identity:", "Public key:")))
        return found["Node identity"].strip(), found["Public key"].strip()


class ImageContentsTest(ImageCase):
    def test_the_image_holds_the_package_s_programs_their_libraries_and_nothing_else(self):
        config = json.loads(podman("image", "inspect", IMAGE).stdout)[0]
        print("\n%s: %d bytes, ID %s" % (IMAGE, config["Size"], config["Id"]))
        self.assertLessEqual(config["Size"], 30000000)
        # The platform as the image's own configuration says it (inspect shows no variant).
        saved = os.path.join(self.dir, "saved")
        podman("save", "--quiet", "--format", "docker-dir", "-o", saved, IMAGE)
        with open(os.path.join(saved, "manifest.json")) as f:
            blob = json.load(f)["config"]["digest"].split(":")[1]
        with open(os.path.join(saved, blob)) as f:
            raw = json.load(f)
        self.assertEqual((raw["architecture"], raw.get("variant", ""), raw["os"]),
                         PLATFORM + ("linux",))
        c = config["Config"]
        self.assertEqual(c["User"], "%d:%d" % (UID, GID))
        self.assertEqual(c["Entrypoint"], ["/usr/bin/tavrinnode"])
        self.assertEqual(list(c["Volumes"]), [STATE])
        self.assertEqual(c["WorkingDir"], STATE)
        for var in ("HOME=" + STATE, "XDG_CONFIG_HOME=" + STATE):
            self.assertIn(var, c["Env"])
        self.assertEqual(config["Healthcheck"]["Test"],
                         ["CMD", "/usr/bin/tavrinnode-healthcheck", "-live"])

        root = podman("image", "mount", IMAGE).stdout.strip()
        self.addCleanup(podman, "image", "unmount", IMAGE, check=False)
        entries = {}
        for folder, dirs, files in os.walk(root):
            for n in dirs + files:
                path = os.path.join(folder, n)
                st = os.lstat(path)
                kind = "l" if os.path.islink(path) else "d" if os.path.isdir(path) else "f"
                entries["/" + os.path.relpath(path, root)] = (kind, st)
        # Dated 0, owned by root, the state folder aside.
        for path, (kind, st) in entries.items():
            owner = (UID, GID) if path == STATE else (0, 0)
            self.assertEqual(((st.st_uid, st.st_gid), st.st_mtime), (owner, 0), path)
        self.assertEqual(entries[STATE][1].st_mode, 0o40700)

        programs = ["/usr/bin/tavrinnode", "/usr/bin/tavrinnode-healthcheck",
                    "/usr/libexec/tavrinnode-prepare-state"]
        libdir = "/usr/lib/" + TRIPLET
        libs = {p for p, (kind, _) in entries.items() if p.startswith(libdir + "/")}
        # Exactly the libraries the programs need, after the libraries' own needs.
        want, todo = set(), list(programs)
        while todo:
            for lib in needed(root + todo.pop()):
                self.assertIn(libdir + "/" + lib, libs, "needed, not in the image")
                if libdir + "/" + lib not in want:
                    want.add(libdir + "/" + lib)
                    todo.append(libdir + "/" + lib)
        self.assertEqual(libs, want)
        loader = [p for p, (kind, _) in entries.items() if kind == "l"]
        self.assertEqual(len(loader), 1, loader)
        self.assertIn(os.path.normpath(os.path.join(os.path.dirname(loader[0]),
                                                    os.readlink(root + loader[0]))), libs)
        files = {p for p, (kind, _) in entries.items() if kind == "f"}
        self.assertEqual(files - libs, set(programs) | {
            "/etc/passwd", "/etc/group", "/etc/nsswitch.conf",
            "/etc/ssl/certs/ca-certificates.crt"})

        # The programs are the package's, byte for byte.
        tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", DEB], capture_output=True,
                             check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as deb:
            packaged = {m.name.lstrip("."): deb.extractfile(m).read()
                        for m in deb if m.name.lstrip(".") in programs}
        for p in programs:
            with open(root + p, "rb") as f:
                self.assertEqual(f.read(), packaged[p], p)

        with open(root + "/etc/passwd") as f:
            self.assertEqual(f.read(), "tavrinnode:x:%d:%d:KELDRAN validator node:%s:"
                                       "/usr/sbin/nologin\n" % (UID, GID, STATE))
        with open(root + "/etc/group") as f:
            self.assertEqual(f.read(), "tavrinnode:x:%d:\n" % GID)
        # Every library is the file of the Debian 13 package that the contents name, byte
        # for byte, in /usr/lib or /lib there, and not this machine's.
        with open(CONTENTS) as f:
            origin = dict(line.rstrip("\n").split("\t") for line in f)
        self.assertEqual({p for p in origin if p.startswith(libdir + "/")}, libs)
        for lib in sorted(libs):
            package, version = origin[lib].split(" ")
            contents = package_files(package, version)
            packaged = contents.get(lib, contents.get(lib[len("/usr"):]))
            self.assertIsNotNone(packaged, "%s: not in %s %s" % (lib, package, version))
            with open(root + lib, "rb") as f:
                self.assertEqual(f.read(), packaged, lib)
        # No ELF file imports a 32-bit time or offset call of the image's C library but those
        # reviewed (a library of a release with a 32-bit time_t would).
        narrow = set(subprocess.run(
            ["bash", os.path.join(TOP, "packaging", "narrow-calls.sh"), root + libdir + "/libc.so.6"],
            capture_output=True, text=True, check=True).stdout.split())
        with open(os.path.join(TOP, "packaging", "image", "narrow-reviewed.txt")) as f:
            reviewed = {tuple(line.split("\t")[:2]) for line in f if not line.startswith("#")}
        imports = {}
        for p in sorted(files):
            with open(root + p, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            out = subprocess.run(["nm", "-D", "--undefined-only", root + p], capture_output=True,
                                 text=True, check=True).stdout
            calls = {line.split()[-1].split("@")[0] for line in out.splitlines()} & narrow
            imports[p] = sorted(c for c in calls if (p, c) not in reviewed)
        print("%d ELF files, 32-bit time or offset calls not reviewed: %s"
              % (len(imports), {p: c for p, c in imports.items() if c} or "none"))
        self.assertEqual({p: c for p, c in imports.items() if c}, {})
        self.assertGreaterEqual(len(imports), len(programs) + len(libs))
        # The roots of Debian 13's ca-certificates package, and none that a machine added.
        package, version = origin["/etc/ssl/certs/ca-certificates.crt"].split(",")[0].split(" ")
        self.assertEqual(package, "ca-certificates")
        certs = {data.decode().strip() for p, data in package_files(package, version).items()
                 if p.startswith("/usr/share/ca-certificates/") and p.endswith(".crt")}
        self.assertTrue(certs)
        with open(root + "/etc/ssl/certs/ca-certificates.crt") as f:
            bundle = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                                f.read(), re.S)
        self.assertEqual(set(bundle), certs)
        self.assertEqual(len(bundle), len(certs))


class ImageRunTest(ImageCase):
    def test_a_node_under_the_hardening_flags_heartbeats_stops_at_once_and_stays_itself(self):
        volume, folder = self.volume()
        first = self.run_node(self.name("first"), relays=[self.relay.url], volume=volume)
        beat = self.wait_heartbeats(1)[0]
        lines = self.wait_log(first, r"^mailbox poll via ")
        node_id, public_key = self.identity(lines)
        self.assertEqual(beat["node_id"], node_id)
        self.assertEqual(self.relay.registered[node_id], public_key)
        self.assertIn("New identity created. This key file IS your node's identity.", lines)

        # As the kernel sees it: the account, no capability, no new privileges, and the
        # node's own system call filter over podman's.
        status = proc_status(int(inspect(first, "{{.State.Pid}}")))
        self.assertEqual(status["Uid"].split()[0], str(UID))
        self.assertEqual(status["CapEff"], "0000000000000000")
        self.assertEqual(status["NoNewPrivs"], "1")
        if not EMULATED:
            self.assertEqual(status["Seccomp"], "2")
            self.assertGreaterEqual(int(status["Seccomp_filters"]), 2)
        key_file = os.path.join(folder, KEY_IN_STATE)
        st = os.stat(key_file)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (UID, 0o600))
        before = file_state(key_file)

        took, rc, last = self.stop(first)
        print("\npodman stop: the node ended %.3f s after it began, with status %d" % (took, rc))
        self.assertEqual((rc, last), (0, STOPPED))

        # Another container on the same volume, after the first: the same node.
        second = self.run_node(self.name("second"), relays=[self.relay.url], volume=volume)
        self.wait_heartbeats(2)
        lines = self.wait_log(second, r"^mailbox poll via ")
        self.assertEqual(self.identity(lines), (node_id, public_key))
        self.assertFalse([l for l in lines if "New identity" in l], lines)
        self.assertEqual([b["node_id"] for b in self.relay.heartbeats], [node_id] * 2)
        self.assertEqual(file_state(key_file), before)
        self.assertEqual(self.stop(second)[1:], (0, STOPPED))
        self.assertEqual(file_state(key_file), before)

    def test_a_second_container_on_the_volume_of_a_running_one_is_refused(self):
        # As an update that starts the new container before the old one has stopped.
        volume, folder = self.volume()
        first = self.run_node(self.name("first"), relays=[self.relay.url], volume=volume)
        self.wait_log(first, r"^mailbox poll via ")
        second = self.run_node(self.name("second"), relays=[self.relay.url], volume=volume)
        rc = int(podman("wait", second).stdout.strip())
        lines = self.record_logs(second)
        key = next(l.split(":", 1)[1].strip() for l in lines if l.startswith("Key file:"))
        self.assertEqual(rc, 1, lines)
        self.assertEqual(lines[-1],
                         "key file %s is in use by another running node; stop that one first"
                         % key)
        self.assertEqual(inspect(first, "{{.State.Running}}"), "true")
        heights = [json.loads(b["body"])["height"] for b in self.relay.heartbeats]
        self.assertEqual(heights, list(range(1, len(heights) + 1)), "one node's heights")
        self.assertTrue(os.path.isfile(os.path.join(folder, KEY_IN_STATE + ".lock")))
        self.assertEqual(self.stop(first)[1:], (0, STOPPED))

    @unittest.skipIf(EMULATED, EMULATED_WHY)
    def test_code_inside_the_node_starts_no_program_and_writes_only_beside_its_status(self):
        if not os.path.exists(PROBE):
            self.fail("%s: make build makes it" % PROBE)
        volume, folder = self.volume()
        name = self.run_node(self.name("probe"), relays=[self.relay.url], volume=volume,
                             options=["-v", PROBE + ":/probe.so:ro", "-e", "LD_PRELOAD=/probe.so"])
        lines = self.wait_log(name, r"^escape probe: write beside the status file: ")
        said = dict(l[len("escape probe: "):].split(": ", 1) for l in lines
                    if l.startswith("escape probe: "))
        landlock = landlock_abi() > 0
        print("\nLandlock ABI %d here; inside the container: %s" % (landlock_abi(), said))
        self.assertEqual(said, {
            "start /bin/true": "Operation not permitted",
            "write under HOME": "Permission denied" if landlock else "done",
            "write beside the status file": "done"})
        self.assertEqual(os.path.exists(os.path.join(folder, ".bashrc")), not landlock)
        self.assertEqual(self.stop(name)[1:], (0, STOPPED))

    def test_the_health_check_tells_live_from_ready(self):
        refusing = self.new_relay()
        refusing.script("POST", "/api/nodes/register", Reply(403))
        volume, _ = self.volume()
        for relay, ready, line in [
                (self.relay, 0, r"^ready: 1 of 1 relay accepted the last heartbeat, \d+s ago$"),
                (refusing, 1, r"^not ready: no relay accepted the last heartbeat \(1 relay in "
                              r"the set\), \d+s ago$")]:
            with self.subTest(relay=relay.url):
                name = self.run_node(self.name("health%d" % ready), relays=[relay.url],
                                     volume=volume)
                self.wait_log(name, r"^mailbox poll via ")
                rc, out = self.exec(name, "/usr/bin/tavrinnode-healthcheck")
                self.assertEqual(rc, 0, out)
                self.assertRegex(out, r"^live: the last cycle ended \d+s ago, within the 1m15s "
                                      r"allowed with 1 relay$")
                rc, out = self.exec(name, "/usr/bin/tavrinnode-healthcheck", "-ready")
                self.assertEqual(rc, ready, out)
                self.assertRegex(out, line)
                # The image's own health check, which podman runs without a shell.
                self.assertRegex(self.health_check(name), r"^live: ")
                self.assertEqual(self.stop(name)[1:], (0, STOPPED))


@unittest.skipIf(EMULATED, SAME_FILES_WHY)
class ComposeTest(ImageCase):
    def test_the_compose_file_runs_the_node_hardened_with_its_volume_and_health_check(self):
        project = self.name("compose").replace("_", "-")
        override = os.path.join(self.dir, "compose.override.yaml")
        with open(override, "w") as f:
            yaml.safe_dump({"services": {"tavrinnode": {"image": IMAGE}}}, f)
        compose = ["podman-compose", "-p", project, "-f", COMPOSE, "-f", override]
        env = dict(os.environ, KELDRAN_RELAY_URLS=self.relay.url)

        def run(*args):
            p = subprocess.run(compose + list(args), env=env, capture_output=True, text=True,
                               timeout=120, stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

        volume = project + "_state"
        self.addCleanup(podman, "network", "rm", "-f", project + "_default", check=False)
        self.addCleanup(podman, "volume", "rm", "-f", volume, check=False)
        self.addCleanup(lambda: subprocess.run(compose + ["down", "-v"], env=env,
                                               capture_output=True, timeout=120))
        run("up", "-d")
        name = project + "_tavrinnode_1"
        self.key_path = os.path.join(inspect(volume, "{{.Mountpoint}}"), KEY_IN_STATE)
        self.wait_heartbeats(1)
        self.wait_log(name, r"^mailbox poll via ")
        config = json.loads(podman("inspect", name).stdout)[0]
        host = config["HostConfig"]
        self.assertEqual((host["ReadonlyRootfs"], config["EffectiveCaps"] or [],
                          host["SecurityOpt"], host["RestartPolicy"]["Name"]),
                         (True, [], ["no-new-privileges"], "always"))
        self.assertEqual([(m["Name"], m["Destination"], m["RW"]) for m in config["Mounts"]],
                         [(volume, STATE, True)])
        self.assertEqual(config["Config"]["Healthcheck"]["Test"],
                         ["CMD", "/usr/bin/tavrinnode-healthcheck", "-live"])
        self.assertEqual(config["Config"]["Env"].count("KELDRAN_RELAY_URLS=" + self.relay.url), 1)
        self.assertRegex(self.health_check(name), r"^live: ")
        run("stop")
        self.assertEqual(int(inspect(name, "{{.State.ExitCode}}")), 0)
        self.assertEqual(self.record_logs(name)[-1], STOPPED)


@unittest.skipIf(EMULATED, SAME_FILES_WHY)
class KubePlayTest(ImageCase):
    """The DaemonSet's pod template, run as one pod as a machine of the cluster would run
    it, with podman 4.3's `kube play` (it runs no DaemonSet)."""

    def pod(self, host_folder):
        """The pod that the DaemonSet would make on one machine, with what the test needs
        changed: the image, the relay and the host folder. Two things podman 4.3 does not do as a kubelet does are left
        to the test: it runs the init container again and again under the pod's restart
        policy Always (so OnFailure here), and it runs exec probes through a shell (so the
        test runs their commands itself, with podman exec, as a kubelet does)."""
        with open(MANIFEST) as f:
            daemonset = yaml.safe_load(f)
        template = copy.deepcopy(daemonset["spec"]["template"])
        spec = template["spec"]
        spec["restartPolicy"] = "OnFailure"
        (state,) = [v for v in spec["volumes"] if v["name"] == "state"]
        self.assertEqual(state["hostPath"], {"path": STATE, "type": "DirectoryOrCreate"})
        state["hostPath"]["path"] = host_folder
        (node,) = spec["containers"]
        probes = {k: node.pop(k)["exec"]["command"]
                  for k in ("startupProbe", "livenessProbe", "readinessProbe")}
        for c in spec["initContainers"] + spec["containers"]:
            c["image"] = IMAGE
        (relays,) = [e for e in node["env"] if e["name"] == "KELDRAN_RELAY_URLS"]
        relays["value"] = self.relay.url
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": self.name("pod"), "labels": template["metadata"]["labels"]},
               "spec": spec}
        path = os.path.join(self.dir, "pod.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(pod, f)
        return path, probes

    def test_the_pod_template_readies_an_absent_host_folder_runs_and_stops_cleanly(self):
        host_folder = os.path.join(self.dir, "machine", "var", "lib", "tavrinnode")
        self.key_path = os.path.join(host_folder, KEY_IN_STATE)
        path, probes = self.pod(host_folder)
        self.assertFalse(os.path.exists(os.path.dirname(host_folder)))
        node = self.name("pod") + "-tavrinnode"
        self.addCleanup(podman, "pod", "rm", "-f", self.name("pod"), check=False)
        self.addCleanup(podman, "kube", "down", path, check=False)
        self.addCleanup(self.record_logs, node)

        node_ids = []
        for run in ("first", "again"):
            with self.subTest(run=run):
                podman("kube", "play", "--replace", path)
                self.wait_heartbeats(len(node_ids) + 1)
                lines = self.wait_log(node, r"^mailbox poll via ")
                node_ids.append(self.identity(lines)[0])
                # The kubelet made the folder, the init container gave it to the account.
                st = os.stat(host_folder)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (UID, GID, 0o700))
                st = os.stat(os.path.join(host_folder, KEY_IN_STATE))
                self.assertEqual((st.st_uid, st.st_mode & 0o777), (UID, 0o600))
                config = json.loads(podman("inspect", node).stdout)[0]
                self.assertEqual((config["Config"]["User"], config["HostConfig"]["ReadonlyRootfs"],
                                  config["EffectiveCaps"] or [],
                                  config["HostConfig"]["SecurityOpt"]),
                                 ("%d:%d" % (UID, GID), True, [], ["no-new-privileges"]))
                for probe, want in [("startupProbe", 0), ("livenessProbe", 0),
                                    ("readinessProbe", 0)]:
                    rc, out = self.exec(node, *probes[probe])
                    self.assertEqual(rc, want, "%s: %s" % (probe, out))
                podman("pod", "stop", "-t", "10", self.name("pod"))
                self.assertEqual(int(inspect(node, "{{.State.ExitCode}}")), 0)
                self.assertEqual(self.record_logs(node)[-1], STOPPED)
        self.assertEqual(node_ids[0], node_ids[1])


if __name__ == "__main__":
    unittest.main()
