#!/usr/bin/env python3
"""Reads the resources of a Windows program or DLL (PE32+ or PE32) without Windows.

  pe_resources.py list FILE       each resource as TYPE/NAME/LANGUAGE and its size
  pe_resources.py manifest FILE   the application manifest (RT_MANIFEST 1), as stored
  pe_resources.py version FILE    the file version of the version resource, a.b.c.d
Exit status 1 when FILE has no such resource, 2 when it is not a PE file.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resources(path):
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]  # the resource directory
    table = []
    for i in range(sections):
        entry = optional + optional_size + 40 * i
        virtual_size, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
        table.append((address, max(virtual_size, raw_size), raw_offset))

    def offset(address):
        for start, size, raw in table:
            if start <= address < start + size:
                return address - start + raw
        raise ValueError("address 0x%x outside every section" % address)

    found = []
    if not rva:
        return found
    base = offset(rva)

    def walk(directory, path):
        named, numbered = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + numbered):
            name, child = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                length = struct.unpack_from("<H", data, at)[0]
                name = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
            if child & 0x80000000:
                walk(base + (child & 0x7FFFFFFF), path + [name])
            else:
                address, size = struct.unpack_from("<II", data, base + child)
                found.append((path + [name], data[offset(address):offset(address) + size]))

    walk(base, [])
    return found


def file_version(blob):
    at = blob.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", blob, at + 8)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("list", "manifest", "version"):
        print(__doc__.strip(), file=sys.stderr)
        return 64
    try:
        found = resources(argv[2])
    except (OSError, ValueError, struct.error) as error:
        print("pe_resources: %s: %s" % (argv[2], error), file=sys.stderr)
        return 2
    if argv[1] == "list":
        for path, blob in found:
            print("/".join(str(part) for part in path), len(blob))
        return 0
    wanted = RT_MANIFEST if argv[1] == "manifest" else RT_VERSION
    for path, blob in found:
        if path[0] != wanted:
            continue
        if wanted == RT_MANIFEST and path[1] == 1:
            sys.stdout.write(blob.decode("utf-8"))
            return 0
        if wanted == RT_VERSION and file_version(blob):
            print(file_version(blob))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
