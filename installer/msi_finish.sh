#!/usr/bin/env bash
# What wixl (msitools 0.101) leaves out of orvane.msi, set after its build
# with msibuild and checked with msiinfo:
# - SecureCustomProperties: the public properties pass from the client to the
#   elevated install (wixl ignores Property/@Secure; Group Policy and Intune
#   install through the service, which drops properties not listed);
# - each policy value's component installs only when its property is given
#   (wixl has no Component/Condition): an empty value would be a policy value;
#   at removal the condition holds as well (wine evaluates it then, and a
#   disabled component would stay);
# - a rebuild of the same version replaces the installed one (wixl ignores
#   MajorUpgrade/@AllowSameVersionUpgrades): the older-versions row of the
#   Upgrade table takes its upper bound inclusive.
#
#   msi_finish.sh FILE.msi
set -euo pipefail

msi="$1"
# A table as msiinfo exports it, without its CR LF line ends.
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
properties=(API_URL LOCATION DEVICE_NAME COMPANY_ID PROXY LOCKED)
declare -A component=([API_URL]=PolicyApiUrl [LOCATION]=PolicyLocation [DEVICE_NAME]=PolicyDeviceName
                      [COMPANY_ID]=PolicyCompanyId [PROXY]=PolicyProxy [LOCKED]=PolicyLocked)

condition() { echo "$1 OR REMOVE~=\"ALL\""; }

fail() {
  echo "msi_finish.sh: $*" >&2
  exit 1
}

secure="$(table Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')"
for p in "${properties[@]}"; do
  case ";$secure;" in *";$p;"*) ;; *) secure="${secure:+$secure;}$p" ;; esac
done
queries=("UPDATE \`Property\` SET \`Value\` = '$secure' WHERE \`Property\` = 'SecureCustomProperties'")
for p in "${properties[@]}"; do
  queries+=("UPDATE \`Component\` SET \`Condition\` = '$(condition "$p")' WHERE \`Component\` = '${component[$p]}'")
done
# The older-versions row anew (Attributes is part of its key): 1 = migrate
# features, 0x200 = the upper bound inclusive.
older() { table Upgrade | awk -F'\t' -v column="$1" '$7 == "WIX_UPGRADE_DETECTED" { print $column }'; }
code="$(older 1)" max="$(older 3)"
[ -n "$max" ] || fail "no row for older versions in the Upgrade table"
queries+=("DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
          "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
           VALUES ('$code', '$max', 513, 'WIX_UPGRADE_DETECTED')")
for q in "${queries[@]}"; do
  msibuild "$msi" -q "$q" >/dev/null || fail "msibuild could not run: $q"
done

# What the tables say now.
secure="$(table Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')"
conditions="$(table Component | awk -F'\t' 'NR > 3 { print $1 "=" $5 }')"
for p in "${properties[@]}"; do
  case ";$secure;" in *";$p;"*) ;; *) fail "$p is not in SecureCustomProperties ($secure)" ;; esac
  grep -qxF "${component[$p]}=$(condition "$p")" <<<"$conditions" || fail "${component[$p]} has no condition $p"
done
table Upgrade | awk -F'\t' '$7 == "WIX_UPGRADE_DETECTED" && $5 == 513 { found = 1 } END { exit !found }' ||
  fail "the Upgrade table does not replace the same version"
