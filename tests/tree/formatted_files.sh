# The C and C++ files the formatter covers: those of the checkout, new ones
# included, each under the .clang-format nearest to it. Sourced from the
# tree's root by scripts/format and tests/tree/formatted.sh.
formatted_patterns=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
formatted_files() {
  git ls-files -z --cached --others --exclude-standard -- "${formatted_patterns[@]}"
}
# Those a developer has changed since the last commit, staged or not, and new ones.
changed_files() {
  git diff -z --name-only --diff-filter=d HEAD -- "${formatted_patterns[@]}"
  git ls-files -z --others --exclude-standard -- "${formatted_patterns[@]}"
}
