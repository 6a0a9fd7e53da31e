#!/usr/bin/env bash
# Every key the window and the core translate has a German row, and every row of our own
# catalogue (default.po) is still used. The keys are extracted from the code (Tr, TrFormat,
# TrWx, TrKey, TUserError) and from the window descriptions (wxrc --gettext), as a template.
#   check_catalogues.sh SOURCE_DIR WORK_DIR
# The command line has no translator: its own texts stay English and need no row, but a row for
# one of them is not stale either.
set -euo pipefail
src="$1" work="$2"
mkdir -p "$work"
cd "$src"
wxrc --gettext src/ui/forms/*.xrc -o "$work/forms.cpp" >/dev/null
extract() {
  xgettext --from-code=UTF-8 --language=C++ --no-location --omit-header -k -kTr -kTrFormat \
    -kTrWx -kTrKey -kTUserError -k_ -o "$@"
}
mapfile -t files < <(find src -path src/cli -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
extract "$work/keys.pot" "${files[@]}" "$work/forms.cpp"
extract "$work/keys-cli.pot" "${files[@]}" "$work/forms.cpp" src/cli/*.cpp
de=locale/de/LC_MESSAGES
# Keys no German catalogue translates (the carried ones of the toolkit count too).
msgcat --use-first "$de"/*.po -o "$work/all.po"
msgmerge --quiet --no-fuzzy-matching "$work/all.po" "$work/keys.pot" -o "$work/merged.po"
missing="$(msgattrib --untranslated --no-obsolete --no-wrap "$work/merged.po" | sed -n 's/^msgid "\(..*\)"$/\1/p' |
  grep -vxF -f tests/i18n/untranslated.txt || true)"
# Rows of our own catalogue whose key the code no longer has.
msgmerge --quiet --no-fuzzy-matching "$de/default.po" "$work/keys-cli.pot" -o "$work/default.merged.po"
unused="$(msgattrib --only-obsolete --no-wrap "$work/default.merged.po" | sed -n 's/^#~ msgid "\(..*\)"$/\1/p')"
rc=0
if [ -n "$missing" ]; then
  echo "keys without a German row (add them to $de/default.po):"; printf '  %s\n' "$missing"; rc=1
fi
if [ -n "$unused" ]; then
  echo "rows of $de/default.po whose key is no longer used:"; printf '  %s\n' "$unused"; rc=1
fi
[ $rc -eq 0 ] && echo "$(grep -c '^msgid "..*"' "$work/keys.pot") keys, all with German rows; no stale rows"
exit $rc
