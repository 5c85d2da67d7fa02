#!/bin/sh
# Prints the CPython 3.10-3.13 interpreters to build for, Debian's first:
# /usr/bin/python3, then any other 3.10-3.13 on PATH or under pyenv that has
# its C headers. One per minor version.
seen=""
for cand in /usr/bin/python3 \
    $(command -v python3.10 python3.11 python3.12 python3.13 2>/dev/null) \
    ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.1[0-3]*/bin/python3.1[0-3]; do
  [ -x "$cand" ] || continue
  info="$("$cand" -c 'import sys, sysconfig, os
v = sys.version_info
ok = (3, 10) <= v[:2] <= (3, 13) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print("%d.%d" % v[:2] if ok else "")' 2>/dev/null)" || continue
  [ -n "$info" ] || continue
  case " $seen " in *" $info "*) continue ;; esac
  seen="$seen $info"
  # pyenv shims resolve to a real interpreter; keep the real path.
  "$cand" -c 'import sys; print(sys.executable)'
done
