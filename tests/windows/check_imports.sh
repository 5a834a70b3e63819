#!/bin/sh
# The Windows executable imports only DLLs that every Windows installation has: no C++
# runtime, no threads library, no dependency DLL beside it.
#   check_imports.sh <sanitize_databases.exe>
set -eu
exe="$1"
allowed="kernel32.dll msvcrt.dll advapi32.dll shell32.dll user32.dll ws2_32.dll crypt32.dll bcrypt.dll gdi32.dll"
imports="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
[ -n "$imports" ] || { echo "no imports found in $exe" >&2; exit 1; }
status=0
for dll in $imports; do
  case " $allowed " in
    *" $dll "*) echo "imports $dll" ;;
    *) echo "imports $dll, which Windows does not ship" >&2; status=1 ;;
  esac
done
exit $status
