#!/usr/bin/env python3
"""The Group Policy templates (installer/policy/): well-formed XML, every
policy a machine policy under the program's key, and their value names
exactly those the program reads there (kPolicyMembers in
setup/settings/policy.h, string values; kPolicyFlags, DWORD values set to 1
or 0; and `locked`, a multi-string), each
text the templates name defined in every language.

    test_policy_templates.py SOURCE_DIR
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = r"Software\Policies\Orvane"


def program_values(root):
    """{value name: element kind} as the program reads them."""
    header = (root / "setup/settings/policy.h").read_text(encoding="utf-8")
    members = re.search(r"kPolicyMembers\[\]\s*=\s*\{([^}]*)\}", header)
    values = {name: "text" for name in re.findall(r'"([a-z_]+)"', members.group(1))}
    flags = re.search(r"kPolicyFlags\[\]\s*=\s*\{([^}]*)\}", header)
    values.update({name: "flag" for name in re.findall(r'"([a-z_]+)"', flags.group(1))})
    registry = (root / "setup/settings/policy_registry_windows.cpp").read_text(encoding="utf-8")
    if re.search(r'L"locked",\s*RRF_RT_REG_MULTI_SZ', registry):
        values["locked"] = "multiText"
    return values


def flag_kind(policy):
    """"flag" when enabling writes DWORD 1 and disabling 0."""
    values = [policy.find(f"p:{state}/p:decimal", NS) for state in ("enabledValue", "disabledValue")]
    if None in values or [v.get("value") for v in values] != ["1", "0"]:
        return "flag written otherwise than 1 / 0"
    return "flag"


def main():
    root = pathlib.Path(sys.argv[1])
    folder = root / "installer/policy"
    problems = []
    admx = ET.parse(folder / "orvane.admx").getroot()
    found, strings, presentations = {}, set(), {}
    for policy in admx.iterfind("p:policies/p:policy", NS):
        name = policy.get("name")
        if policy.get("key") != KEY or policy.get("class") != "Machine":
            problems.append(f"{name}: key {policy.get('key')!r}, class {policy.get('class')!r}")
        for attribute in ("displayName", "explainText"):
            strings.add(re.fullmatch(r"\$\(string\.(\w+)\)", policy.get(attribute)).group(1))
        if policy.get("valueName"):  # a flag: enabled 1, disabled 0
            found[policy.get("valueName")] = flag_kind(policy)
            continue
        ids = set()
        for element in policy.find("p:elements", NS):
            kind = element.tag.split("}")[1]
            found[element.get("valueName")] = kind
            ids.add(element.get("id"))
        presentations[re.fullmatch(r"\$\(presentation\.(\w+)\)", policy.get("presentation")).group(1)] = ids
    expected = program_values(root)
    if found != expected:
        problems.append(f"value names and kinds: the templates {found}, the program {expected}")
    languages = sorted(folder.glob("*/orvane.adml"))
    if not any(p.parent.name == "en-US" for p in languages):
        problems.append("no en-US/orvane.adml (the editor's fallback)")
    for adml in languages:
        resources = ET.parse(adml).getroot().find("p:resources", NS)
        defined = {s.get("id") for s in resources.iterfind("p:stringTable/p:string", NS)}
        for missing in sorted(strings - defined):
            problems.append(f"{adml.parent.name}: no string {missing}")
        shown = {p.get("id"): {child.get("refId") for child in p}
                 for p in resources.iterfind("p:presentationTable/p:presentation", NS)}
        for name, ids in presentations.items():
            if shown.get(name) != ids:
                problems.append(f"{adml.parent.name}: presentation {name} shows {shown.get(name)}, not {ids}")
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
