#!/usr/bin/env bash
# ASan+UBSan build with clang in ./build-asan (or $ASAN_BUILD_DIR): runs the parser's, the
# schema's and the logger's tests (every bad-input case; built over the parser sources alone)
# and the model readers' tests (ApiReader*, over the parser and reader sources), the entry points'
# failure table (EntryFailure*: failing conversions in one process, LeakSanitizer on) and the
# entry-call tests (ApiEntryCall*: threads calling every entry at once, repeated conversions),
# then fuzzes program parsing and parameter reading for $FUZZ_SECONDS seconds (default 60) from a
# seed corpus made by the fixture builder; then fuzzes whole conversions (fuzz_convert) as long,
# from the programs that the Python tests convert (run on the normal build, ./build or
# $MODULE_BUILD_DIR); then ONNX models through the optimisation, float16 and NMS-removal entries
# (fuzz_onnx, seeds from fuzz/make_onnx_seeds.py) as long.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL2ONNX_SANITIZE=ON -DTARVEL2ONNX_FUZZ=ON \
  -DTARVEL2ONNX_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target parser_sanitize_tests api_reader_sanitize_tests \
  export_failure_sanitize_tests fuzz_program fuzz_convert

# run_fuzzer TARGET WHAT CORPUS [libFuzzer options]: fuzzes for $FUZZ_SECONDS from CORPUS/seeds into
# CORPUS/work; on a finding prints the log's tail and fails (the artifact is left in $BUILD_DIR).
run_fuzzer() {
  local target=$1 what=$2 corpus=$3
  shift 3
  "$BUILD_DIR/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/${target}_" "$@" "$corpus/work" "$corpus/seeds" \
    2>"$BUILD_DIR/$target.log" || {
    tail -n 60 "$BUILD_DIR/$target.log"
    echo "sanitize: the $what fuzzer found a fault (artifact in $BUILD_DIR)"
    exit 1
  }
  tail -n 12 "$BUILD_DIR/$target.log"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "sanitize: parser, schema and logger tests under ASan+UBSan"
"$BUILD_DIR/tests/parser_sanitize_tests" --gtest_brief=1
echo "sanitize: model reader tests under ASan+UBSan"
"$BUILD_DIR/tests/api_reader_sanitize_tests" --gtest_brief=1 --gtest_filter='ApiReader*'
echo "sanitize: failing conversions and concurrent calls in one process under ASan+UBSan+LeakSanitizer"
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=1" "$BUILD_DIR/tests/export_failure_sanitize_tests" --gtest_brief=1

CORPUS="$BUILD_DIR/fuzz_corpus"
rm -rf "$CORPUS"
/usr/bin/python3 fuzz/make_seeds.py "$CORPUS/seeds" "$BUILD_DIR/python"
mkdir -p "$CORPUS/work"
echo "sanitize: fuzzing fuzz_program for ${FUZZ_SECONDS}s"
run_fuzzer fuzz_program "program" "$CORPUS" -max_len=65536 -timeout=10

# Seeds of fuzz_convert: one per conversion of the Python tests (test files in parallel; their
# verdicts are CTest's business), run in the corpus folder so that files they write stay there.
MODULE_BUILD_DIR=$(realpath -m "${MODULE_BUILD_DIR:-build}")
BUILD_DIR="$MODULE_BUILD_DIR" scripts/build.sh >/dev/null
CONVERT_CORPUS=$(realpath -m "$BUILD_DIR/convert_corpus")
rm -rf "$CONVERT_CORPUS"
mkdir -p "$CONVERT_CORPUS/seeds" "$CONVERT_CORPUS/work" "$CONVERT_CORPUS/run"
ls "$PWD"/tests/py/test_*.py | (cd "$CONVERT_CORPUS/run" &&
  TARVEL2ONNX_BUILD_DIR="$MODULE_BUILD_DIR" TARVEL2ONNX_CONVERT_SEEDS="$CONVERT_CORPUS/seeds" \
  PYTHONDONTWRITEBYTECODE=1 xargs -P "$(nproc)" -n 1 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider >/dev/null 2>&1) || true
echo "sanitize: fuzzing fuzz_convert for ${FUZZ_SECONDS}s ($(ls "$CONVERT_CORPUS/seeds" | wc -l) seeds)"
# A conversion into tens of thousands of nodes takes seconds under the sanitizers: a longer timeout.
# Leak detection stays on: a conversion cut short by a fatal error must free what it held.
run_fuzzer fuzz_convert "conversion" "$CONVERT_CORPUS" -max_len=65536 -timeout=30 -detect_leaks=1

cmake --build "$BUILD_DIR" --target fuzz_onnx
ONNX_CORPUS="$BUILD_DIR/onnx_fuzz_corpus"
rm -rf "$ONNX_CORPUS"
/usr/bin/python3 fuzz/make_onnx_seeds.py "$ONNX_CORPUS/seeds" "$ONNX_CORPUS/onnx.dict"
mkdir -p "$ONNX_CORPUS/work"
echo "sanitize: fuzzing fuzz_onnx for ${FUZZ_SECONDS}s"
run_fuzzer fuzz_onnx "ONNX-model" "$ONNX_CORPUS" -max_len=8192 -timeout=10 -dict="$ONNX_CORPUS/onnx.dict"
