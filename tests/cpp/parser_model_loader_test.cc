// Model loading from files and memory, the parameter records, and the tables built at load.

#include <gtest/gtest.h>

#include <cstring>

#include "parser_test_util.h"

using namespace parser_test;
using tarvel2onnx::ProgramParser;
using tarvel2onnx::TensorMeta;
using tarvel2onnx::Weight;

namespace {

template <typename T>
std::vector<char> Bytes(std::initializer_list<T> values) {
  // The values are copied in the byte order of the machine that runs the test: three int32_t
  // values give 12 bytes. An empty list skips memcpy, which must not be given a null pointer even
  // for zero bytes.
  std::vector<char> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

void ExpectWeight(const ProgramParser& p, const std::string& name, int32_t dtype,
                  std::vector<int32_t> dims, const std::vector<char>& bytes) {
  auto it = p._weights.find(name);
  // The assertion leaves this helper before a missing entry is dereferenced, but the calling test
  // carries on with its next check.
  ASSERT_NE(it, p._weights.end()) << name;
  EXPECT_EQ(it->second.data_type, dtype) << name;
  EXPECT_EQ(it->second.dims, dims) << name;
  EXPECT_EQ(it->second.raw_bytes, std::string(bytes.begin(), bytes.end())) << name;
}

bool SameMeta(const TensorMeta& a, const TensorMeta& b) {
  return a.tensor_name == b.tensor_name && a.dims == b.dims && a.data_type == b.data_type &&
         a.is_array == b.is_array;
}

bool SameMetas(const std::vector<TensorMeta>& a, const std::vector<TensorMeta>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameMeta(a[i], b[i])) return false;
  }
  return true;
}

// Every table of two parsers, compared field by field.
void ExpectSameState(const ProgramParser& a, const ProgramParser& b, const std::string& what) {
  EXPECT_EQ(a._program->SerializeAsString(), b._program->SerializeAsString()) << what;
  EXPECT_EQ(a._blocks_var_name2id, b._blocks_var_name2id) << what;
  ASSERT_EQ(a._block_op_lists.size(), b._block_op_lists.size()) << what;
  for (size_t i = 0; i < a._block_op_lists.size(); ++i) {
    ASSERT_EQ(a._block_op_lists[i].size(), b._block_op_lists[i].size()) << what;
    for (size_t j = 0; j < a._block_op_lists[i].size(); ++j) {
      EXPECT_EQ(a._block_op_lists[i][j]->SerializeAsString(),
                b._block_op_lists[i][j]->SerializeAsString());
      // Equal serialized text would also hold for copies of the operators. Comparing addresses
      // shows that the lists of the first parser point into its own program, so they are valid
      // only as long as that program is.
      EXPECT_EQ(a._block_op_lists[i][j], &a._program->blocks(i).ops(j)) << what;
    }
  }
  ASSERT_EQ(a._weights.size(), b._weights.size()) << what;
  for (const auto& [name, w] : a._weights) {
    // Equal sizes plus each name of one map being present in the other prove that the keys are the
    // same. The assertion also keeps at() below from throwing.
    ASSERT_EQ(b._weights.count(name), 1u) << what << " " << name;
    const Weight& v = b._weights.at(name);
    EXPECT_TRUE(w.raw_bytes == v.raw_bytes && w.dims == v.dims && w.data_type == v.data_type)
        << what << " " << name;
  }
  EXPECT_TRUE(SameMetas(a._input_tensors, b._input_tensors)) << what;
  EXPECT_TRUE(SameMetas(a._output_tensors, b._output_tensors)) << what;
  EXPECT_EQ(a._is_quantized, b._is_quantized) << what;
  EXPECT_EQ(a._has_multiclass_nms3, b._has_multiclass_nms3) << what;
  EXPECT_EQ(a._blocks_assign_value_ops, b._blocks_assign_value_ops) << what;
}

}  // namespace

TEST(ParserLoading, EmptyParserState) {
  ProgramParser p;
  EXPECT_TRUE(p._blocks_var_name2id.empty() && p._block_op_lists.empty() && p._weights.empty());
  EXPECT_TRUE(p._input_tensors.empty() && p._output_tensors.empty());
  EXPECT_TRUE(p._blocks_assign_value_ops.empty());
  EXPECT_FALSE(p._is_quantized || p._has_multiclass_nms3);
}

TEST(ParserLoading, FilesAndMemoryGiveTheSameState) {
  // The list mixes ordinary programs with the special cases of the later tests: duplicate names,
  // missing records, a quantized model and one with NMS.
  for (const char* name : {"queries", "attrs", "constants", "params_order", "params_dup_names",
                           "quantized", "nms", "params_fewer"}) {
    ProgramParser from_files, from_memory;
    Loaded f = LoadFiles(&from_files, name);
    Loaded m = LoadMemory(&from_memory, name);
    ASSERT_TRUE(f.ok && m.ok) << name << f.log << m.log;
    EXPECT_EQ(f.log, m.log) << name;
    ExpectSameState(from_files, from_memory, name);
  }
}

TEST(ParserLoading, ParameterRecordsFollowSortedNames) {
  // b and a_1 in block 0, a in block 1: the records are a, a_1, b.
  ProgramParser p;
  MustLoad(&p, "params_order");
  EXPECT_EQ(p._weights.size(), 3u);
  // Empty dims still mean one element, here the 8 bytes of a single int64_t.
  ExpectWeight(p, "a", 3, {}, Bytes<int64_t>({-9}));
  ExpectWeight(p, "a_1", 2, {3}, Bytes<int32_t>({1, 2, 3}));
  ExpectWeight(p, "b", 5, {2}, Bytes<float>({1.5f, -2.5f}));
  // The old entry shows that CollectParameterNames replaces the contents of the list instead of
  // appending to them.
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(p.CollectParameterNames(&names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a_1", "b"}));
}

TEST(ParserLoading, DuplicatePersistableNamesGetTheirOwnRecords) {
  ProgramParser p;
  MustLoad(&p, "params_dup_names");
  std::vector<std::string> names;
  ASSERT_TRUE(p.CollectParameterNames(&names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "b"}));  // the list itself keeps both
  // Three names give two weights because _weights is keyed by name. Each listed name still uses up
  // a record: if the duplicate were dropped from the list, b would be given the second record
  // instead of the third.
  EXPECT_EQ(p._weights.size(), 2u);
  ExpectWeight(p, "a", 2, {2}, Bytes<int32_t>({1, 2}));
  ExpectWeight(p, "b", 5, {3}, Bytes<float>({3.f, 4.f, 5.f}));
}

TEST(ParserLoading, FewerRecordsAndNoParameters) {
  // The params flag set to false passes "" to the file loader, and a null buffer with size 0 to
  // the memory loader. Both mean that no parameters are wanted, which is a success with an empty
  // log.
  struct Case {
    const char* name;
    bool params;
    bool memory;
    size_t weights;
  } cases[] = {
      {"params_fewer", true, false, 2},  {"params_fewer", true, true, 2},
      {"params_empty", true, false, 0},  {"params_empty", true, true, 0},   // empty file / size 0
      {"params_order", false, false, 0}, {"params_order", false, true, 0},  // "" / null buffer
  };
  for (const auto& c : cases) {
    ProgramParser p;
    Loaded r = c.memory ? LoadMemory(&p, c.name, c.params) : LoadFiles(&p, c.name, c.params);
    EXPECT_TRUE(r.ok) << c.name << r.log;
    EXPECT_EQ(r.log, "") << c.name;
    EXPECT_EQ(p._weights.size(), c.weights) << c.name << " memory=" << c.memory;
  }
  ProgramParser p;
  MustLoad(&p, "params_fewer");
  // The parameter without a record gets no entry at all, rather than an empty weight, so code that
  // looks up weights must allow for a missing name.
  EXPECT_EQ(p._weights.count("c"), 0u);
  // A non-null buffer with a size below 1 reads no parameters either.
  const std::string model = ReadBytes(FixturePath("params_order"));
  const std::string params = ReadBytes(ParamsPath("params_order"));
  for (int64_t size : {int64_t{0}, int64_t{-4}}) {
    ProgramParser q;
    EXPECT_TRUE(q.LoadFromMemory(model.data(), model.size(), params.data(), size));
    EXPECT_TRUE(q._weights.empty());
  }
}

TEST(ParserLoading, QuantizedModelIsLoggedOnce) {
  ProgramParser p;
  Loaded r = LoadFiles(&p, "quantized");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(p._is_quantized);
  // The trailing space belongs to the message. Comparing the whole log also proves that the line
  // appears a single time.
  EXPECT_EQ(r.log, Lines({"[Info] The Tarvel model is a quantized model. "}));
}

TEST(ParserLoading, MulticlassNmsMakesDetectionOutputsDynamic) {
  // Only the two-dimensional outputs with 6 columns change: {1, 6} and {6, 6} both become {-1, 6},
  // because the number of detections is not known beforehand. {1, 6, 1} and {6} also contain a 6
  // but have another rank, so they keep their dims.
  const std::vector<std::vector<int64_t>> with_nms = {{-1, 6}, {-1, 6}, {1, 6, 1}, {6}};
  const std::vector<std::vector<int64_t>> without = {{1, 6}, {6, 6}, {1, 6, 1}, {6}};
  for (bool nms : {true, false}) {
    ProgramParser p;
    MustLoad(&p, nms ? "nms" : "no_nms");
    EXPECT_EQ(p._has_multiclass_nms3, nms);
    ASSERT_EQ(p._output_tensors.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(p._output_tensors[i].dims, (nms ? with_nms : without)[i]) << nms << " " << i;
    }
  }
}
