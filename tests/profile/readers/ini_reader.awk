# The Peso of each section in each file, read as many programs read INI files
# with a reader of their own: a header is a trimmed line that starts with "["
# and ends with "]", the name between them; the first section of a name wins,
# and the first entry of a key; names match in any letter case. For the
# readers test of profile_test.
#
#   awk -v sections=A,B -f ini_reader.awk FILE...
#
# One line per file (counted from 0) and section: the number, a tab, the
# section, a tab, and "=" with the value or "!" where there is none.
function trim(s) { sub(/^[ \t\r\v\032]+/, "", s); sub(/[ \t\r\v\032]+$/, "", s); return s }
function report(   i) {
  for (i = 1; i <= n; i++) {
    k = tolower(want[i])
    if (k in value) print file "\t" want[i] "\t=" value[k]
    else print file "\t" want[i] "\t!"
  }
}
BEGIN { n = split(sections, want, ","); file = -1; RS = "\r\n|\n|\r" }
FNR == 1 {
  if (file >= 0) report()
  file++
  delete value
  delete seen
  current = ""
  reading = 0
}
{
  line = trim($0)
  if (line == "" || substr(line, 1, 1) == ";") next
  if (substr(line, 1, 1) == "[" && substr(line, length(line)) == "]") {
    current = tolower(trim(substr(line, 2, length(line) - 2)))
    reading = !(current in seen)
    seen[current] = 1
    next
  }
  eq = index(line, "=")
  if (!reading || eq == 0 || tolower(trim(substr(line, 1, eq - 1))) != "peso") next
  if (!(current in value)) value[current] = trim(substr(line, eq + 1))
}
END { if (file >= 0) report() }
