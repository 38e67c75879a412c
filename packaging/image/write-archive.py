#!/usr/bin/env python3
"""Writes the node's image as a docker-archive for `podman load`: one layer, the file system
that build-image.sh laid out (rootfs.tar, as it is), and the image's configuration, stated
here field by field. Written rather than built, because podman 4.3 cannot build it so: its
OCI format has no place for a health check, and its docker format writes the ID and host
name of the container it built in into the configuration, so that no two builds give the
same image. Here nothing of the building machine or of the time goes in: the same layer
gives the same configuration, byte for byte, and so the same image ID and digest.

usage: write-archive.py --layer ROOTFS.TAR --out ARCHIVE.TAR --name NAME --version VERSION
                        --arch GOARCH [--variant VARIANT] --user UID:GID --state FOLDER
"""

import argparse
import hashlib
import io
import json
import tarfile

EPOCH = "1970-01-01T00:00:00Z"
SECOND = 1000000000  # durations are in nanoseconds


def configuration(args, diff_id):
    config = {
        # The account of the image's /etc/passwd, by number, so that a cluster can tell
        # that it is not root without looking inside.
        "User": args.user,
        # The node's default paths land on the volume: the key and status files in
        # FOLDER/Quillmarsh/, and the names it falls back on in the working folder.
        "Env": ["PATH=/usr/bin", "HOME=" + args.state, "XDG_CONFIG_HOME=" + args.state],
        "Entrypoint": ["/usr/bin/tavrinnode"],
        "WorkingDir": args.state,
        "Volumes": {args.state: {}},
        "StopSignal": "SIGTERM",
        # Live while its cycles end (tavrinnode-healthcheck(1)), run without a shell.
        "Healthcheck": {"Test": ["CMD", "/usr/bin/tavrinnode-healthcheck", "-live"],
                        "Interval": 30 * SECOND, "Timeout": 5 * SECOND,
                        "StartPeriod": 120 * SECOND, "Retries": 3},
        "Labels": {"org.opencontainers.image.title": "tavrinnode",
                   "org.opencontainers.image.description": "KELDRAN background validator node",
                   "org.opencontainers.image.version": args.version,
                   "org.opencontainers.image.licenses": "MIT"},
    }
    image = {"architecture": args.arch, "os": "linux", "created": EPOCH, "config": config,
             "rootfs": {"type": "layers", "diff_ids": [diff_id]},
             "history": [{"created": EPOCH,
                          "created_by": "packaging/image/build-image.sh: the package's programs, "
                                        "their libraries, the CA bundle, the account, the "
                                        "state folder"}]}
    if args.variant:
        image["variant"] = args.variant
    return json.dumps(image, sort_keys=True, separators=(",", ":")).encode()


def add(archive, name, data):
    member = tarfile.TarInfo(name)
    member.size = len(data)
    member.mode = 0o644
    archive.addfile(member, io.BytesIO(data))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("--layer", "--out", "--name", "--version", "--arch", "--user", "--state"):
        ap.add_argument(option, required=True)
    ap.add_argument("--variant", default="")
    args = ap.parse_args()

    with open(args.layer, "rb") as f:
        layer = f.read()
    layer_hex = hashlib.sha256(layer).hexdigest()
    config = configuration(args, "sha256:" + layer_hex)
    config_hex = hashlib.sha256(config).hexdigest()
    manifest = [{"Config": config_hex + ".json", "RepoTags": [args.name],
                 "Layers": [layer_hex + "/layer.tar"]}]
    with tarfile.open(args.out, "w", format=tarfile.USTAR_FORMAT) as archive:
        add(archive, config_hex + ".json", config)
        add(archive, layer_hex + "/layer.tar", layer)
        add(archive, "manifest.json", json.dumps(manifest, separators=(",", ":")).encode())
    print("sha256:" + config_hex)


if __name__ == "__main__":
    main()
