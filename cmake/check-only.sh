#!/bin/sh
# The compiler and linker launcher of a build that checks sources without making programs of them:
#   check-only.sh compile <compiler> <arguments...>  checks the file (its templates instantiated, the build's
#                                                   warnings) and leaves an empty object file for the build tool
#   check-only.sh link <compiler> <arguments...>     writes, in place of the program, a script that says where
#                                                   the real program is made
mode="$1"
shift
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
[ -n "$out" ] || { echo "check-only.sh: no -o in: $*" >&2; exit 2; }
case "$mode" in
  compile)
    "$@" -fsyntax-only -Wno-unused-command-line-argument || exit
    : >"$out"
    ;;
  link)
    name="${out##*/}"
    printf '#!/bin/sh\necho "%s: this build only checks the benchmarks; the release build makes them (docs/benchmarks.md)" >&2\nexit 2\n' \
      "$name" >"$out"
    chmod +x "$out"
    ;;
  *)
    echo "check-only.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
