#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere; rewrites the seed-* files only, so regression inputs
(named crash-* or regress-*) stay where they are."""
import hashlib
import json
import lzma
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as out:
        out.write(data)


def read(relative):
    with open(os.path.join(root, relative), "rb") as f:
        return f.read()


D1 = "6b86b273ff34fce19d6b804eff5a3f5747ada4ea"
D2 = "d4735e3a265e16eee03f59718b9b5d03019c07d8"
D3 = "4e07408562bedb8b60ce05c1decfe3ad16b72230"


def raw(digest, size=3, lzma_digest=None):
    downloads = {"raw": {"sha1": digest, "size": size, "url": "https://h/o/" + digest}}
    if lzma_digest:
        downloads["lzma"] = {"sha1": lzma_digest, "size": 2, "url": "https://h/l/" + lzma_digest}
    return {"type": "file", "downloads": downloads}


def component(files):
    return json.dumps({"files": files}, separators=(",", ":"))


# Release manifests.
write("release_manifest_fuzzer", "release.json", read("brevin/testdata/release.json"))
write("release_manifest_fuzzer", "small.json", json.dumps({"launcher-core": [{
    "availability": {"group": 7, "progress": 50},
    "manifest": {"sha1": D1, "size": 10, "url": "https://h/m.json"},
    "version": {"name": "1.0"}}], "jre-x64": []}))
write("release_manifest_fuzzer", "url-and-channel",
      "https://h/v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json\nbeta")

# Component manifests, alone and as pairs (old 0xFF new).
base = {"bin": {"type": "directory"}, "bin/run": dict(raw(D1), executable=True),
        "lib/a.so": raw(D2, 9, D3), "lib/a.so.1": {"type": "link", "target": "a.so"}}
changed = {"bin/run": raw(D1), "lib/a.so": {"type": "directory"},
           "lib/a.so/x": raw(D3), "up": {"type": "link", "target": "../../etc"}}
write("component_manifest_fuzzer", "component.json", read("brevin/testdata/component.json"))
write("component_manifest_fuzzer", "small.json", component(base))
write("component_manifest_fuzzer", "pair", component(base).encode() + b"\xff" +
      component(changed).encode())
write("component_manifest_fuzzer", "hostile-dotdot", component({"a/../../x": raw(D1)}))
write("component_manifest_fuzzer", "hostile-link-escape",
      component({"l": {"type": "link", "target": "/"}, "l/x": raw(D1)}))
write("component_manifest_fuzzer", "hostile-digest-path", component({"x": raw("../../etc/passwd")}))
write("component_manifest_fuzzer", "hostile-duplicates", component({"a": raw(D1), "./a": raw(D2)}))

# Profile files.
write("profile_fuzzer", "full.json", json.dumps({
    "clientToken": "0123456789abcdef0123456789abcdef", "updateStrategy": "snapshots",
    "settings": {"channel": "beta"}, "profiles": {"x": {"name": "x"}}}))
write("profile_fuzzer", "stable.json", '{"updateStrategy":"stable_versions","clientToken":""}')
write("profile_fuzzer", "wrong-types.json", '{"clientToken":7,"settings":[1],"updateStrategy":{}}')
write("profile_fuzzer", "bom.json", b"\xef\xbb\xbf{\"clientToken\":\"-1 zz\"}")

# Credits documents.
write("credits_fuzzer", "one.json", json.dumps({"libraries": [
    {"name": "liblzma", "version": "5.4.1", "url": "https://x", "license": "0BSD"}]}))
write("credits_fuzzer", "duplicates.json", json.dumps({"libraries": [
    {"name": "zlib", "version": "1.2.13"}, {"name": "a", "version": "1"},
    {"name": "a", "version": "1", "license": "other"}, {"name": "a", "version": "2"}]}))
write("credits_fuzzer", "wrong-types.json", '{"libraries":[{"name":1},"x",null,{"version":[]}]}')
write("credits_fuzzer", "common_licenses.json", read("credits/common_licenses.json"))

# LZMA-alone streams: unknown size (end marker) and known size, each with a
# few chunkings in front.
plain = b"Tolvarine " * 40 + bytes(range(256))
unknown = lzma.compress(plain, format=lzma.FORMAT_ALONE, preset=1)
known = unknown[:5] + struct.pack("<Q", len(plain)) + unknown[13:]
tiny = lzma.compress(b"", format=lzma.FORMAT_ALONE)
for name, stream in [("unknown", unknown), ("known", known), ("empty", tiny),
                     ("trailing", known + b"garbage")]:
    write("lzma_fuzzer", name + "-whole", b"\x00" + stream)
    write("lzma_fuzzer", name + "-split", b"\x03\x01\x0c\x07" + stream)
    write("lzma_fuzzer", name + "-bytes", b"\x01\x01" + stream)
write("lzma_fuzzer", "xz-magic", b"\x00" + lzma.compress(b"x", format=lzma.FORMAT_XZ))

# Paths.
for i, text in enumerate(["./a//./b/", "//a", "a/../b", "C:\\", "C:foo", "\\foo", "\\\\srv\\share",
                          "///usr/bin", "/C/a", "/usr", "a b/c.tar.gz", "../../x/..", ".profile"]):
    write("path_fuzzer", "%02d" % i, text)
write("path_fuzzer", "utf16", "C:\\Users\\Åsa\\ünï".encode("utf-16-le"))
write("path_fuzzer", "utf16-lone-surrogate", b"a\x00\x00\xd8b\x00")

# Signature documents (first byte 0) and signed objects (first byte 1; the
# target signs them itself).
# The target's manifest, so that a signed object of these can pass.
fuzz_manifest = b'{"launcher-core": []}\n'
signed = ('{"manifest":{"sha256":"%s","size":%d},"sequence":7,'
          '"expires":"2027-01-20T12:00:00Z"}'
          % (hashlib.sha256(fuzz_manifest).hexdigest(), len(fuzz_manifest)))
write("release_signature_fuzzer", "signed-object", b"\x01" + signed.encode())
write("release_signature_fuzzer", "signed-object-leap-day",
      b"\x01" + signed.replace("2027-01-20", "2028-02-29").encode())
write("release_signature_fuzzer", "document", b"\x00" + json.dumps({
    "signed": "eyJtYW5pZmVzdCI6e30sInNlcXVlbmNlIjoxfQ==",
    "signatures": [{"keyid": "0123456789abcdef", "sig": "A" * 86 + "=="}]},
    separators=(",", ":")).encode())
write("release_signature_fuzzer", "document-no-signatures", b'\x00{"signed":"","signatures":[]}')
