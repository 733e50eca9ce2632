# The C and C++ files the formatter covers: those of the checkout, new ones
# included, each under the .clang-format nearest to it. Sourced from the
# tree's root by scripts/format and tests/tree/formatted.sh.
formatted_files() {
  git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
}
