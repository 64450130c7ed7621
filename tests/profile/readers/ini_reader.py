"""The Peso of each section in each file, as Python's configparser reads it
with its defaults (strict: duplicate sections or keys, an empty section name
or a line that is no entry refuse the whole file), for the readers test of
profile_test.

    python3 ini_reader.py SECTIONS FILE...

One line per file (counted from 0) and section: the number, a tab, the
section, a tab, and "=" with the value or "!" where there is none; a file that
the parser refuses gives the number, a tab and "!refused"."""
import configparser
import sys

sections = sys.argv[1].split(",")
for i, name in enumerate(sys.argv[2:]):
    parser = configparser.ConfigParser()
    try:
        with open(name, encoding="latin-1") as f:
            parser.read_file(f)
    except configparser.Error:
        print(f"{i}\t!refused")
        continue
    for s in sections:
        if parser.has_option(s, "Peso"):
            print(f"{i}\t{s}\t={parser.get(s, 'Peso', raw=True)}")
        else:
            print(f"{i}\t{s}\t!")
