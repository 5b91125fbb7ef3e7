"""Compile a gettext .po catalogue into a .mo file (no gettext tools needed)."""
import ast
import os
import struct
import sys


def _po_string(token, raw):
    value = ast.literal_eval(token)
    if not isinstance(value, str):
        raise ValueError("catalogue strings are double-quoted text: %r" % raw)
    return value


def parse_po(text):
    """Map each translated msgid (with its context, plural forms joined by NUL)
    to its msgstr. Fuzzy and untranslated entries are left out; the header
    (empty msgid) is always kept, since it carries the charset."""
    messages = {}
    entry = {}
    fuzzy = False
    section = None

    def flush():
        nonlocal entry, fuzzy, section
        if "msgid" in entry:
            msgid = entry["msgid"]
            if "msgid_plural" in entry:
                forms = [entry[k] for k in sorted(k for k in entry if isinstance(k, tuple))]
                msgid = msgid + "\0" + entry["msgid_plural"]
                msgstr = "\0".join(forms)
                translated = any(forms)
            else:
                msgstr = entry.get("msgstr")
                if msgstr is None:
                    raise ValueError("msgid without msgstr: %r" % msgid)
                translated = bool(msgstr)
            if "msgctxt" in entry:
                msgid = entry["msgctxt"] + "\x04" + msgid
            if msgid == "" or (translated and not fuzzy):
                messages[msgid] = msgstr
        entry, fuzzy, section = {}, False, None

    for raw in text.splitlines():
        line = raw.strip()
        if not line:
            continue
        if line.startswith("#"):
            # A comment after a msgstr begins the next entry.
            if section is not None and section != "msgid" and section != "msgctxt":
                flush()
            if line.startswith("#,") and "fuzzy" in line[2:].replace(",", " ").split():
                fuzzy = True
            continue
        keyword, _, rest = line.partition(" ")
        if keyword.startswith('"'):
            if section is None:
                raise ValueError("continuation line outside an entry: %r" % raw)
            entry[section] += _po_string(line, raw)
            continue
        if keyword in ("msgctxt", "msgid") and section not in (None, "msgctxt"):
            flush()
        if keyword in ("msgctxt", "msgid", "msgid_plural", "msgstr"):
            section = keyword
        elif keyword.startswith("msgstr[") and keyword.endswith("]"):
            section = ("msgstr", int(keyword[7:-1]))
        else:
            raise ValueError("unsupported catalogue line: %r" % raw)
        if section in entry:
            raise ValueError("repeated %s in one entry: %r" % (keyword, raw))
        entry[section] = _po_string(rest.strip(), raw)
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
