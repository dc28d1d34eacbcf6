#!/usr/bin/env python3
"""Packs a root file system into a one-layer OCI image archive.

Used by scripts/build-image.sh. The layer is a tar of ROOT made by GNU tar
(owners, modes, links and special files kept; names sorted; times clamped to
--created), compressed with gzip; config, manifest and index are in the OCI
image format, and the archive is the image layout packed as one tar
(what "podman load" and "skopeo copy oci-archive:..." read).

  oci-archive.py --root DIR --config CONFIG.json --ref NAME --created EPOCH OUT.tar

CONFIG.json holds the "config" object of the image configuration (User,
Entrypoint, Cmd, Env, ...). Prints the sizes as one JSON object.
"""
import argparse
import datetime
import gzip
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def layer_tar(root, created):
    """The root's tree as an uncompressed tar, members named without "./"."""
    members = sorted(os.listdir(root))
    cmd = ["tar", "--create", "--file=-", "--directory", root, "--sort=name",
           "--numeric-owner", "--format=posix", f"--mtime=@{created}", "--clamp-mtime",
           "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime",
           "--xattrs", "--"] + members
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def add_bytes(archive, name, data, created):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = created
    info.mode = 0o644
    archive.addfile(info, io.BytesIO(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--ref", required=True)
    parser.add_argument("--created", type=int, required=True)
    parser.add_argument("--arch", default="amd64")
    parser.add_argument("--annotation", action="append", default=[],
                        help="KEY=VALUE, on the manifest")
    parser.add_argument("out")
    args = parser.parse_args()

    created_text = datetime.datetime.fromtimestamp(
        args.created, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    layer = layer_tar(args.root, args.created)
    # mtime 0 and no file name inside: the same tree gives the same digest.
    layer_gz = gzip.compress(layer, compresslevel=6, mtime=0)

    with open(args.config) as f:
        image_config = json.load(f)
    config = {
        "created": created_text,
        "architecture": args.arch,
        "os": "linux",
        "config": image_config,
        "rootfs": {"type": "layers", "diff_ids": [sha256(layer)]},
        "history": [{"created": created_text, "created_by": "scripts/build-image.sh"}],
    }
    config_bytes = json.dumps(config, indent=1, sort_keys=True).encode()
    annotations = dict(a.split("=", 1) for a in args.annotation)
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": sha256(config_bytes), "size": len(config_bytes)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": sha256(layer_gz), "size": len(layer_gz)}],
        "annotations": annotations,
    }
    manifest_bytes = json.dumps(manifest, indent=1, sort_keys=True).encode()
    index = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "digest": sha256(manifest_bytes), "size": len(manifest_bytes),
                       "platform": {"architecture": args.arch, "os": "linux"},
                       "annotations": {"org.opencontainers.image.ref.name": args.ref}}],
    }
    index_bytes = json.dumps(index, indent=1, sort_keys=True).encode()

    out_dir = os.path.dirname(os.path.abspath(args.out))
    with tempfile.NamedTemporaryFile(dir=out_dir, delete=False) as tmp:
        with tarfile.open(fileobj=tmp, mode="w", format=tarfile.PAX_FORMAT) as archive:
            add_bytes(archive, "oci-layout", b'{"imageLayoutVersion":"1.0.0"}', args.created)
            for name in ("blobs", "blobs/sha256"):
                info = tarfile.TarInfo(name)
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                info.mtime = args.created
                archive.addfile(info)
            add_bytes(archive, "index.json", index_bytes, args.created)
            for blob in (config_bytes, manifest_bytes, layer_gz):
                add_bytes(archive, "blobs/sha256/" + sha256(blob)[7:], blob, args.created)
    os.chmod(tmp.name, 0o644)
    os.replace(tmp.name, args.out)
    json.dump({"layer_bytes": len(layer), "layer_gzip_bytes": len(layer_gz),
               "archive_bytes": os.path.getsize(args.out),
               "manifest_digest": sha256(manifest_bytes)}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
