#!/usr/bin/env bash
# The Group Policy templates (packaging/windows/policies): the ADMX and its en-US ADML are
# well-formed XML (xmllint), every string and presentation the ADMX names is in the ADML,
# every policy writes below HKLM\SOFTWARE\Policies\payroll-updater, and every machine
# setting the programs read (the names in src/settings/MachineSettings.cpp) has a policy
# of its value name, as has the daily schedule. The task's XML the MSI registers is
# well-formed too. Skipped (77) without xmllint.
# Usage: windows_policies.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
source_dir=$(realpath "$1")
policies=$source_dir/packaging/windows/policies
command -v xmllint >/dev/null 2>&1 || {
    echo "SKIP: xmllint is not installed (scripts/setup.sh windows installs libxml2-utils)"
    exit 77
}
xmllint --noout "$policies/payroll-updater.admx" "$policies/en-US/payroll-updater.adml" \
    "$source_dir/packaging/windows/payroll-update-task.xml"
/usr/bin/python3 - "$policies/payroll-updater.admx" "$policies/en-US/payroll-updater.adml" \
    "$source_dir/src/settings/MachineSettings.cpp" <<'PY'
import re, sys
import xml.etree.ElementTree as tree

admx_path, adml_path, settings_path = sys.argv[1:]
ns = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
admx, adml = tree.parse(admx_path).getroot(), tree.parse(adml_path).getroot()
failures = []

# The names the machine settings read: the string literals of the table `Names[]`.
source = open(settings_path, encoding="utf-8").read()
table = re.search(r"Names\[\]\s*=\s*\{(.*?)\};", source, re.S)
if not table:
    sys.exit("windows_policies: no table Names[] in %s" % settings_path)
settings = re.findall(r'"([^"]+)"', table.group(1))
if not settings:
    sys.exit("windows_policies: the table Names[] in %s names no setting" % settings_path)

strings = {s.get("id") for s in adml.iterfind(".//p:stringTable/p:string", ns)}
presentations = {p.get("id"): p for p in adml.iterfind(".//p:presentationTable/p:presentation", ns)}
for element in admx.iter():
    for value in element.attrib.values():
        for kind, name in re.findall(r"\$\((string|presentation)\.([^)]+)\)", value):
            if name not in (strings if kind == "string" else presentations):
                failures.append("the ADMX names %s %s, which the ADML lacks" % (kind, name))

written = {}
for policy in admx.iterfind(".//p:policies/p:policy", ns):
    name, key = policy.get("name"), policy.get("key")
    if policy.get("class") != "Machine":
        failures.append("policy %s is not a machine policy" % name)
    if key != r"SOFTWARE\Policies\payroll-updater":
        failures.append("policy %s writes below %s" % (name, key))
    values = [policy.get("valueName")] if policy.get("valueName") else []
    elements = policy.findall("p:elements/*", ns)
    values += [e.get("valueName") for e in elements]
    for value in values:
        written.setdefault(value, []).append(name)
    shown = presentations.get((policy.get("presentation") or "")[len("$(presentation."):-1])
    ids = {e.get("id") for e in elements}
    refs = {r.get("refId") for r in shown.iter() if r.get("refId")} if shown is not None else set()
    if ids != refs:
        failures.append("policy %s: elements %s, presentation shows %s" % (name, sorted(ids), sorted(refs)))

for setting in settings + ["Schedule"]:
    if setting not in written:
        failures.append("no policy writes the value %s" % setting)
for value, names in written.items():
    if len(names) > 1:
        failures.append("the value %s is written by several policies: %s" % (value, names))

for failure in failures:
    print("FAIL:", failure)
if failures:
    sys.exit(1)
print("PASS: %d policies, one for each of %s and the schedule" % (len(written), ", ".join(settings)))
PY
