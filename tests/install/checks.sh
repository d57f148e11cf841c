# Checks shared by the install tests: sourced, not run. Each takes the root of
# an installed tree and folders relative to it, and exits non-zero with a
# message on the first thing that is wrong.

KEY=0123456789abcdef0123456789abcdef
ORDER_HASH=3a2e3e4132f821458b09ee28ce6d4544e01881bf461571a6c8be86a478e828a3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expect_equal() { # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# The library: its SONAME, and no symbol but the two calls and the stand-in's
# marker leaves it.
check_library() { # root libdir
  local lib="$1/$2/libOrvoTools.so.1"
  [ -f "$lib" ] || fail "no $lib"
  expect_equal "SONAME of $lib" "libOrvoTools.so.1" \
    "$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  expect_equal "symbols exported by $lib" "DestroyHash GenerateHash OrvoToolsStandIn" \
    "$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | xargs)"
}

# How the programs of the tree under test find its library. Installed into a
# prefix, through a RUNPATH relative to themselves ($ORIGIN), with no library
# path in the environment. As packaged for /usr, by its name alone, as the
# loader finds the provider's library there: no RUNPATH, and the checks hand
# them the unpacked tree's library folder. A caller that checks a package sets
# TREE_LIBRARY_PATH to that folder.
TREE_LIBRARY_PATH=

check_runpath() { # root program-path
  local runpath
  runpath=$(readelf -d "$1/$2" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
  if [ -n "$TREE_LIBRARY_PATH" ]; then
    [ -z "$runpath" ] || fail "$2: a packaged program carries a RUNPATH [$runpath]"
  else
    case "$runpath" in
      '$ORIGIN/'*) ;;
      *) fail "$2: RUNPATH [$runpath] is not relative to \$ORIGIN" ;;
    esac
  fi
}

# env -i, but for the library folder of a packaged tree.
tree_env() {
  env -i ${TREE_LIBRARY_PATH:+LD_LIBRARY_PATH="$TREE_LIBRARY_PATH"} "$@"
}

# A program loads the library of its own tree: the loader's trace shows where
# the library came from.
check_loads_own_library() { # root program-path trace-file
  check_runpath "$1" "$2"
  grep -q "calling init: $1/.*/libOrvoTools.so.1\$" "$3" ||
    fail "$2 did not load libOrvoTools.so.1 from $1: $(grep 'init: .*Orvo' "$3")"
}

# The web programs open the library by name at run time (not linked): the
# loader's trace of a run names where it came from. A CGI run ends with
# _exit after its page, so the loader reports nothing once it is confined.
check_opens_own_library() { # root program-path trace-file
  check_loads_own_library "$@"
  if readelf -d "$1/$2" | grep -q 'NEEDED.*libOrvoTools'; then
    fail "$2 is linked against libOrvoTools.so.1, which it must open by name"
  fi
}

# SealProbe prints the design's vector; SealForm, deployed with ss.txt beside
# it as a web server would run it, seals an order with the same hash. The
# secret goes in as the manual page says, with orvokit-install-secret.
check_programs() { # root bindir cgidir sbindir
  local root="$1" trace="$1/../loader-trace" out
  out=$(tree_env LD_DEBUG=libs LD_DEBUG_OUTPUT="$trace" \
    "$root/$2/SealProbe" "$KEY" A1001 12.50) || fail "SealProbe failed"
  expect_equal "SealProbe's output" "Hash value:  $ORDER_HASH" "$out"
  check_loads_own_library "$root" "$2/SealProbe" "$trace".*
  rm -f "$trace".*

  local cgi="$root/$3" post='OrvoUrl=https://orvo.example/order&OrderNumber=A1001&Amount=12.50'
  printf '%s\n' "$KEY" | env ${TREE_LIBRARY_PATH:+LD_LIBRARY_PATH="$TREE_LIBRARY_PATH"} \
    "$root/$4/orvokit-install-secret" -g "$(id -gn)" "$cgi" >/dev/null ||
    fail "orvokit-install-secret failed"
  expect_equal "ss.txt's mode" 640 "$(stat -c %a "$cgi/ss.txt")"
  out=$(cd "$cgi" && printf '%s' "$post" |
    tree_env LD_DEBUG=libs LD_DEBUG_OUTPUT="$trace" CONTENT_LENGTH=${#post} ./SealForm) ||
    fail "SealForm ended with status $?"
  rm -f "$cgi/ss.txt"
  local row="        <TR><TD>OrderHash:</TD><TD><INPUT type=\"text\" name=\"OrderHash\" value=\"$ORDER_HASH\"></TD></TR>"
  grep -qxF "$row" <<<"$out" || fail "SealForm's page has no OrderHash row for the order: $out"
  check_opens_own_library "$root" "$3/SealForm" "$trace".*
  rm -f "$trace".*
  # SQLite is OrvoSandbox's, for its ledger: SealForm's start pays nothing for it.
  if readelf -d "$cgi/SealForm" | grep -q 'NEEDED.*libsqlite3'; then
    fail "SealForm loads SQLite"
  fi
}

# Every page renders with man -l, without a warning from man or groff, under
# its own name.
check_man_pages() { # root mandir page...
  local root="$1" mandir="$2" page file err
  shift 2
  for page in "$@"; do
    file="$root/$mandir/man${page##*.}/$page.gz"
    [ -e "$file" ] || fail "no manual page $file"
    err=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null) ||
      fail "man -l $file failed: $err"
    [ -z "$err" ] || fail "man -l $file warns: $err"
    MANWIDTH=80 man -l "$file" 2>/dev/null | sed -n '/^NAME/{n;p}' | grep -qw "${page%.*}" ||
      fail "$file does not name ${page%.*} in its NAME section"
  done
}

# OrvoSandbox, run in its own folder with ss.txt beside it as a web server
# would run it, finds the design's vector valid and loads its own library.
check_sandbox() { # root sandbox-dir
  local root="$1" out dir="$1/$2" trace="$1/../loader-trace"
  local post="submitButton=Submit&OrderHash=$ORDER_HASH&OrderNumber=A1001&Amount=12.50"
  printf '%s' "$KEY" >"$dir/ss.txt"
  out=$(cd "$dir" && printf '%s' "$post" |
    tree_env LD_DEBUG=libs LD_DEBUG_OUTPUT="$trace" CONTENT_LENGTH=${#post} ORVO_LEDGER="$root/../ledger.sqlite3" \
      ./OrvoSandbox) ||
    fail "OrvoSandbox ended with status $?: $out"
  rm -f "$dir/ss.txt" "$root/../ledger.sqlite3"*
  expect_equal "OrvoSandbox's status line" "Status: 200 OK" "$(head -n 1 <<<"$out")"
  grep -qF "<h1>OrderHash is valid</h1>" <<<"$out" || fail "OrvoSandbox does not find the order valid: $out"
  check_opens_own_library "$root" "$2/OrvoSandbox" "$trace".*
  rm -f "$trace".*
}

# OrvoSealer, as systemd runs it, seals the order with the library of its
# own tree, which it loads by name (no link to it): its line names the file.
check_sealer() { # root sealer-dir
  local root="$1" out python
  python=$(command -v python3)
  out=$(tree_env "$python" "$(dirname "${BASH_SOURCE[0]}")/sealer_check.py" "$root/$2/OrvoSealer" "$KEY" A1001 12.50) ||
    fail "OrvoSealer did not seal: $out"
  expect_equal "OrvoSealer's hash" "$ORDER_HASH" "$(head -n 1 <<<"$out")"
  grep -q "^OrvoSealer: order hashes from $(realpath "$root")/.*/libOrvoTools.so.1.* (device [0-9]*:[0-9]*, inode [0-9]*): the kit's stand-in" <<<"$out" ||
    fail "OrvoSealer did not load libOrvoTools.so.1 from $root: $out"
  check_runpath "$root" "$2/OrvoSealer"
}
