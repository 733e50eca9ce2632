# Sourced by the pkcs11-tool checks: arguments tool, module, qxtoken; a fresh
# state directory with one factory token named "main" in slot 0, and p11 to
# run the tool on the module.
tool=$1 module=$2 qxtoken=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export QXEMU_STATE_DIR=$dir/state
"$qxtoken" init "${QX_TOOL_SLOTS:-1}"
"$qxtoken" add sorna 0 main >/dev/null
p11() {
  # A sanitized module needs its runtimes preloaded into the tool.
  if [ -n "${QX_TOOL_PRELOAD:-}" ]; then
    LD_PRELOAD=$QX_TOOL_PRELOAD ASAN_OPTIONS=detect_leaks=0 "$tool" --module "$module" "$@"
  else
    "$tool" --module "$module" "$@"
  fi
}
