"""Compile a gettext .po catalogue into a .mo file (no gettext tools needed)."""
import ast
import os
import struct
import sys


def parse_po(text):
    messages = {}
    msgid = msgstr = None
    section = None
    fuzzy = False

    def flush():
        if msgid is not None and msgstr is not None and not fuzzy and (msgstr or msgid == ""):
            messages[msgid] = msgstr

    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("#,") and "fuzzy" in line:
            fuzzy = True
            continue
        if not line or line.startswith("#"):
            continue
        if line.startswith("msgid "):
            flush()
            fuzzy = fuzzy and msgid is None
            msgid, msgstr, section = ast.literal_eval(line[6:]), None, "id"
        elif line.startswith("msgstr "):
            msgstr, section = ast.literal_eval(line[7:]), "str"
        elif line.startswith('"'):
            part = ast.literal_eval(line)
            if section == "id":
                msgid += part
            elif section == "str":
                msgstr += part
        else:
            raise ValueError("unsupported catalogue line: %r" % raw)
    flush()
    return messages


def write_mo(messages, path):
    keys = sorted(messages)
    ids = [k.encode("utf-8") for k in keys]
    strs = [messages[k].encode("utf-8") for k in keys]
    n = len(keys)
    header = 7 * 4
    ids_off = header
    strs_off = ids_off + n * 8
    data_off = strs_off + n * 8
    id_table, str_table, blob = [], [], b""
    for b in ids:
        id_table.append((len(b), data_off + len(blob)))
        blob += b + b"\0"
    for b in strs:
        str_table.append((len(b), data_off + len(blob)))
        blob += b + b"\0"
    out = struct.pack("<7I", 0x950412DE, 0, n, ids_off, strs_off, 0, 0)
    for length, off in id_table + str_table:
        out += struct.pack("<2I", length, off)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(out + blob)


def main(argv):
    src, dst = argv[1], argv[2]
    with open(src, encoding="utf-8") as f:
        write_mo(parse_po(f.read()), dst)


if __name__ == "__main__":
    main(sys.argv)
