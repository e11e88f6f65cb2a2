/*
 * Edits a fuzz input in place at the level of its parsed program instead of its raw bytes. The
 * entry point splits the input into length, option byte, program and parameter bytes, then either
 * overwrites one parameter value or makes up to three edits to variables, attributes, slots,
 * operator types or options, and writes the input back under its new length. One generator, seeded
 * by the caller, is handed down by reference, so the order of draws decides the outcome and a seed
 * repeats its edits. Helpers that find nothing to edit return false, which makes the driver try
 * again.
 */
#include "fuzz/support/program_mutator.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/registry.h"
#include "kvx_tarvel.pb.h"

namespace proto = tarvel2onnx::framework::proto;

namespace {

using Rng = std::minstd_rand;

// Uniform over 0..n-1. For n == 0 it returns 0 without drawing, because n - 1 would wrap around;
// that 0 is not a valid index, so callers test for an empty container first. As a condition,
// Pick(rng, 8) == 0 holds one time in eight.
size_t Pick(Rng& rng, size_t n) {
  return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Several callers narrow the result to int32_t, which keeps the low 32 bits. The values around
// 2^31 and 2^32 then turn into quite different ones: k32 + 3 becomes 3, k31 becomes -2^31 and -k31
// - 1 becomes 2^31 - 1. Kept as int64_t, the same entries lie just outside the 32-bit range.
int64_t ExtremeInt(Rng& rng) {
  constexpr int64_t k31 = int64_t{1} << 31;
  constexpr int64_t k32 = int64_t{1} << 32;
  static const int64_t kValues[] = {-1,
                                    0,
                                    1,
                                    2,
                                    3,
                                    4,
                                    7,
                                    -2,
                                    -3,
                                    -7,
                                    64,
                                    65536,
                                    int64_t{1} << 24,
                                    k31,
                                    k31 - 1,
                                    -k31,
                                    -k31 - 1,
                                    k32,
                                    k32 + 3,
                                    int64_t{1} << 62,
                                    std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min()};
  // minstd_rand yields 1..2147483646, so one call in eight returns something in -999..2147482646
  // that is not tied to the table.
  if (Pick(rng, 8) == 0) return static_cast<int64_t>(rng()) - 1000;
  return kValues[Pick(rng, sizeof(kValues) / sizeof(kValues[0]))];
}

// Besides ordinary numbers the table holds both zeros, both infinities, a NaN and magnitudes on
// either side of the float limit: 3e38 still fits below about 3.4e38, 1e300 does not.
double ExtremeFloat(Rng& rng) {
  static const double kValues[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   2.0,
                                   1e-30,
                                   1e30,
                                   -1e30,
                                   3e38,
                                   1e300,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   65504.0,
                                   7.0};
  return kValues[Pick(rng, sizeof(kValues) / sizeof(kValues[0]))];
}

// The word is drawn without regard to the attribute that receives it, so a layout attribute can
// end up with a pooling word. The pointers refer to string literals and must not be freed.
const char* Keyword(Rng& rng) {
  static const char* kWords[] = {
      "",      "NCHW",     "NHWC",     "NCDHW",    "NDHWC",     "SAME",     "VALID",  "EXPLICIT",
      "avg",   "max",      "nearest",  "bilinear", "trilinear", "bicubic",  "linear", "LSTM",
      "GRU",   "RNN_TANH", "constant", "reflect",  "replicate", "circular", "edge",   "float32",
      "int64", "x",        "y",        "feed",     "fetch"};
  return kWords[Pick(rng, sizeof(kWords) / sizeof(kWords[0]))];
}

// Attribute names the mappers read (added to an operator that lacks them).
const char* const kAttrNames[] = {"adaptive",
                                  "align_corners",
                                  "align_mode",
                                  "aligned",
                                  "allow_out_of_range",
                                  "alpha",
                                  "anchors",
                                  "axes",
                                  "axis",
                                  "background_label",
                                  "begin_norm_axis",
                                  "beta",
                                  "bias",
                                  "bias_after_scale",
                                  "ceil_mode",
                                  "class_num",
                                  "clip_bbox",
                                  "conf_thresh",
                                  "data_format",
                                  "data_layout",
                                  "decrease_axes",
                                  "decrease_axis",
                                  "deformable_groups",
                                  "depth",
                                  "descending",
                                  "diagonal",
                                  "dilations",
                                  "dim",
                                  "downsample_ratio",
                                  "dropout_implementation",
                                  "dropout_prob",
                                  "dtype",
                                  "ends",
                                  "epsilon",
                                  "equation",
                                  "exclusive",
                                  "expand_times",
                                  "factor",
                                  "flatten",
                                  "fp32_values",
                                  "fp64_values",
                                  "global_pooling",
                                  "groups",
                                  "hidden_size",
                                  "ignore_index",
                                  "im2col_step",
                                  "in_dtype",
                                  "input_dim_idx",
                                  "input_size",
                                  "int32_values",
                                  "int64_values",
                                  "iou_aware",
                                  "iou_aware_factor",
                                  "is_bidirec",
                                  "is_test",
                                  "k",
                                  "keep_top_k",
                                  "keepdim",
                                  "keepdims",
                                  "kernel_sizes",
                                  "ksize",
                                  "lambda",
                                  "largest",
                                  "length",
                                  "lower",
                                  "max",
                                  "mean",
                                  "min",
                                  "mode",
                                  "momentum",
                                  "nms_eta",
                                  "nms_threshold",
                                  "nms_top_k",
                                  "none_axes",
                                  "normalized",
                                  "num",
                                  "num_layers",
                                  "offset",
                                  "out_d",
                                  "out_dtype",
                                  "out_h",
                                  "out_w",
                                  "output_dim_idx",
                                  "output_padding",
                                  "output_size",
                                  "overwrite",
                                  "p",
                                  "pad_value",
                                  "padding_algorithm",
                                  "padding_idx",
                                  "padding_mode",
                                  "paddings",
                                  "pooled_height",
                                  "pooled_width",
                                  "pooling_type",
                                  "porder",
                                  "reduce_all",
                                  "repeat_times",
                                  "reverse",
                                  "sampling_ratio",
                                  "scale",
                                  "scale_x_y",
                                  "score_threshold",
                                  "sections",
                                  "seed",
                                  "seg_num",
                                  "shape",
                                  "shift_ratio",
                                  "shifts",
                                  "slope",
                                  "slot_dim",
                                  "soft_label",
                                  "sorted",
                                  "spatial_scale",
                                  "start_axis",
                                  "start_index",
                                  "starts",
                                  "std",
                                  "steps",
                                  "stop_axis",
                                  "str_value",
                                  "strides",
                                  "t_max",
                                  "t_min",
                                  "target_shape",
                                  "threshold",
                                  "trans_x",
                                  "trans_y",
                                  "upscale_factor",
                                  "value",
                                  "values",
                                  "x_num_col_dims",
                                  "y_num_col_dims"};

// Returns the descriptor that holds a variable's dims and data type, or null if its type carries
// neither a tensor array nor a dense tensor. The has_ tests come first because a mutable_ accessor
// creates a missing submessage, which would turn any other variable into a tensor. The pointer
// belongs to var.
proto::VarType::TensorDesc* TensorOf(proto::VarDesc* var) {
  auto* type = var->mutable_type();
  if (type->has_tensor_array()) return type->mutable_tensor_array()->mutable_tensor();
  if (type->has_lod_tensor()) return type->mutable_lod_tensor()->mutable_tensor();
  return nullptr;
}

// Changes the declared shape or data type of one variable. Of six equal draws two overwrite a
// dimension (or add one to an empty shape), one removes a dimension, one appends one, one clears
// the shape and one changes the type. False means that nothing was changed: no variables, no
// tensor, or no dimension to remove.
bool MutateVar(proto::BlockDesc* block, Rng& rng) {
  if (block->vars_size() == 0) return false;
  proto::VarDesc* var = block->mutable_vars(static_cast<int>(Pick(rng, block->vars_size())));
  proto::VarType::TensorDesc* tensor = TensorOf(var);
  if (tensor == nullptr) return false;
  auto* dims = tensor->mutable_dims();
  switch (Pick(rng, 6)) {
    case 0:
    case 1:
      if (dims->empty()) {
        dims->Add(ExtremeInt(rng));
      } else {
        dims->Set(static_cast<int>(Pick(rng, dims->size())), ExtremeInt(rng));
      }
      return true;
    case 2:
      if (dims->empty()) return false;
      dims->erase(dims->begin() + static_cast<int>(Pick(rng, dims->size())));
      return true;
    case 3: dims->Add(Pick(rng, 2) ? ExtremeInt(rng) : 2); return true;
    case 4: dims->Clear(); return true;
    default: {
      static const proto::VarType::Type kTypes[] = {
          proto::VarType::BOOL,  proto::VarType::INT16,     proto::VarType::INT32,
          proto::VarType::INT64, proto::VarType::FP16,      proto::VarType::FP32,
          proto::VarType::FP64,  proto::VarType::UINT8,     proto::VarType::INT8,
          proto::VarType::BF16,  proto::VarType::COMPLEX64, proto::VarType::SIZE_T};
      // Only the declaration changes. The parameter bytes stay as they are, so the program and its
      // parameters can disagree about a type afterwards.
      tensor->set_data_type(kTypes[Pick(rng, sizeof(kTypes) / sizeof(kTypes[0]))]);
      return true;
    }
  }
}

// Appends or overwrites one entry of a scalar or a string list.
template <typename T, typename V>
void Append(google::protobuf::RepeatedField<T>* list, V value) {
  list->Add(static_cast<T>(value));
}
template <typename T, typename V>
void Put(google::protobuf::RepeatedField<T>* list, int k, V value) {
  list->Set(k, static_cast<T>(value));
}
// Strings are held in RepeatedPtrField, a different template from the one for numbers. These
// overloads give MutateList the same two names for both kinds of list.
inline void Append(google::protobuf::RepeatedPtrField<std::string>* list, std::string value) {
  *list->Add() = std::move(value);
}
inline void Put(google::protobuf::RepeatedPtrField<std::string>* list, int k, std::string value) {
  *list->Mutable(k) = std::move(value);
}

// Removes, duplicates or replaces one entry, or clears the list, with equal chances. make supplies
// a fresh value and is called only when one is needed. An empty list gets a first entry where
// duplication or replacement was drawn, and stays empty for the other two draws.
template <typename List, typename Make>
void MutateList(List* list, Rng& rng, Make make) {
  switch (Pick(rng, 4)) {
    case 0:
      if (!list->empty()) list->erase(list->begin() + static_cast<int>(Pick(rng, list->size())));
      break;
    case 1:
      if (list->empty()) {
        Append(list, make());
      } else {
        // The entry is copied out before the append, since adding may move the list's storage and
        // leave a reference into it dangling.
        auto copy = list->Get(static_cast<int>(Pick(rng, list->size())));
        Append(list, copy);
      }
      break;
    case 2: list->Clear(); break;
    default:
      if (list->empty()) {
        Append(list, make());
      } else {
        Put(list, static_cast<int>(Pick(rng, list->size())), make());
      }
  }
}

// One time in eight, and whenever the block declares no variables, the name is one made up here,
// so that references to an undeclared variable come up as well.
std::string SomeVarName(const proto::BlockDesc& block, Rng& rng) {
  if (block.vars_size() == 0 || Pick(rng, 8) == 0) return "no_such_var";
  return block.vars(static_cast<int>(Pick(rng, block.vars_size()))).name();
}

// Adds an attribute of a name some mapper reads, of a random type with one value.
bool AddAttr(proto::OpDesc* op, Rng& rng) {
  // The name and the type are drawn separately, so "axis" may well arrive as a STRING. Each case
  // sets the type tag together with the value field that MutateAttr edits for that tag; a new case
  // has to keep the two in step.
  proto::OpDesc::Attr* attr = op->add_attrs();
  attr->set_name(kAttrNames[Pick(rng, sizeof(kAttrNames) / sizeof(kAttrNames[0]))]);
  switch (Pick(rng, 7)) {
    case 0:
      attr->set_type(proto::INT);
      attr->set_i(static_cast<int32_t>(ExtremeInt(rng)));
      break;
    case 1:
      attr->set_type(proto::LONG);
      attr->set_l(ExtremeInt(rng));
      break;
    case 2:
      attr->set_type(proto::FLOAT);
      attr->set_f(static_cast<float>(ExtremeFloat(rng)));
      break;
    case 3:
      attr->set_type(proto::BOOLEAN);
      attr->set_b(Pick(rng, 2) == 1);
      break;
    case 4:
      attr->set_type(proto::STRING);
      attr->set_s(Keyword(rng));
      break;
    case 5:
      attr->set_type(proto::INTS);
      attr->add_ints(static_cast<int32_t>(ExtremeInt(rng)));
      break;
    default: attr->set_type(proto::FLOATS); attr->add_floats(static_cast<float>(ExtremeFloat(rng)));
  }
  return true;
}

// Makes one change to the operator's attributes. If there are any, one call in eight still adds
// another; the remaining calls pick one attribute and may delete it or turn it into a variable
// reference. About 65 in 100 calls get past these draws to the switch, which alters the value and
// keeps the type.
bool MutateAttr(proto::OpDesc* op, const proto::BlockDesc& block, Rng& rng) {
  if (op->attrs_size() == 0 || Pick(rng, 8) == 0) return AddAttr(op, rng);
  const int k = static_cast<int>(Pick(rng, op->attrs_size()));
  proto::OpDesc::Attr* attr = op->mutable_attrs(k);
  if (Pick(rng, 10) == 0) {
    op->mutable_attrs()->DeleteSubrange(k, 1);
    return true;
  }
  // Retyping sets the tag and the variable name but does not clear the value stored under the
  // former type.
  if (Pick(rng, 10) == 0) {
    attr->set_type(proto::VAR);
    attr->set_var_name(SomeVarName(block, rng));
    return true;
  }
  if (Pick(rng, 12) == 0) {
    attr->set_type(proto::VARS);
    attr->add_vars_name(SomeVarName(block, rng));
    return true;
  }
  // The 32-bit makers narrow the wide values. They are passed to MutateList as callables, so a
  // draw happens only if the chosen edit needs a value.
  auto i32 = [&] { return static_cast<int32_t>(ExtremeInt(rng)); };
  auto i64 = [&] { return ExtremeInt(rng); };
  auto f32 = [&] { return static_cast<float>(ExtremeFloat(rng)); };
  auto f64 = [&] { return ExtremeFloat(rng); };
  switch (attr->type()) {
    case proto::INT: attr->set_i(i32()); break;
    case proto::LONG: attr->set_l(i64()); break;
    case proto::FLOAT: attr->set_f(f32()); break;
    case proto::FLOAT64: attr->set_float64(f64()); break;
    // Flipping, unlike a random draw, is sure to change the value.
    case proto::BOOLEAN: attr->set_b(!attr->b()); break;
    case proto::STRING: attr->set_s(Keyword(rng)); break;
    case proto::INTS: MutateList(attr->mutable_ints(), rng, i32); break;
    case proto::LONGS: MutateList(attr->mutable_longs(), rng, i64); break;
    case proto::FLOATS: MutateList(attr->mutable_floats(), rng, f32); break;
    case proto::FLOAT64S: MutateList(attr->mutable_float64s(), rng, f64); break;
    case proto::BOOLEANS:
      MutateList(attr->mutable_bools(), rng, [&] { return Pick(rng, 2) == 1; });
      break;
    case proto::STRINGS:
      MutateList(attr->mutable_strings(), rng, [&] { return std::string(Keyword(rng)); });
      break;
    case proto::VARS:
      MutateList(attr->mutable_vars_name(), rng, [&] { return SomeVarName(block, rng); });
      break;
    case proto::BLOCK: attr->set_block_idx(i32()); break;
    case proto::BLOCKS: MutateList(attr->mutable_blocks_idx(), rng, i32); break;
    case proto::SCALAR:
      attr->mutable_scalar()->set_i(i64());
      attr->mutable_scalar()->set_r(f64());
      break;
    case proto::SCALARS:
      // Half the time an existing entry is removed; otherwise, and for an empty list, a LONG entry
      // is appended, so the list can both shrink and grow.
      if (attr->scalars_size() > 0 && Pick(rng, 2)) {
        attr->mutable_scalars()->DeleteSubrange(static_cast<int>(Pick(rng, attr->scalars_size())),
                                                1);
      } else {
        proto::Scalar* s = attr->add_scalars();
        s->set_type(proto::Scalar::LONG);
        s->set_i(i64());
      }
      break;
    // Covers VAR and any type without a case of its own. Only the variable name is set; the type
    // tag stays.
    default: attr->set_var_name(SomeVarName(block, rng)); break;
  }
  return true;
}

// Two times in three the inputs are chosen, otherwise the outputs. One time in four the whole slot
// goes, which a mapper sees as a missing parameter; otherwise its argument list is edited, so a
// slot can become empty, gain a duplicate or name another variable. The result is false if the
// chosen side has no slots, even when the other side has some.
bool MutateSlots(proto::OpDesc* op, const proto::BlockDesc& block, Rng& rng) {
  const bool inputs = Pick(rng, 3) != 0;
  auto* slots = inputs ? op->mutable_inputs() : op->mutable_outputs();
  if (slots->empty()) return false;
  const int k = static_cast<int>(Pick(rng, slots->size()));
  proto::OpDesc::Var* slot = slots->Mutable(k);
  switch (Pick(rng, 4)) {
    case 0: slots->DeleteSubrange(k, 1); return true;
    default:
      MutateList(slot->mutable_arguments(), rng, [&] { return SomeVarName(block, rng); });
      return true;
  }
}

bool MutateOpType(proto::OpDesc* op, Rng& rng) {
  // The names are read once, at the first call. Registration takes place at library load, so the
  // list is complete by then, and its sorted order lets a seed pick the same name in every run.
  static const std::vector<std::string> names = tarvel2onnx::MapperRegistry::Instance()->OpNames();
  if (names.empty()) return false;
  // Inputs, outputs and attributes stay those of the former type, so the new type's mapper meets
  // slots and attributes meant for another operator.
  op->set_type(names[Pick(rng, names.size())]);
  return true;
}

// Tries one random edit and reports whether it was made; on false the caller draws again.
bool MutateOnce(proto::ProgramDesc* program, uint8_t* options, Rng& rng) {
  // One try in sixteen flips a single bit of the option byte instead of touching the program.
  // Flipping bit 0 of a zero byte, for example, moves fuzz_convert.cc from opset 13 to 7 + (1 + 6)
  // % 13 = 14.
  if (Pick(rng, 16) == 0) {
    *options ^= static_cast<uint8_t>(1u << Pick(rng, 8));
    return true;
  }
  if (program->blocks_size() == 0) return false;
  proto::BlockDesc* block =
      program->mutable_blocks(static_cast<int>(Pick(rng, program->blocks_size())));
  // Of the ten values, 0..2 edit a variable, 3..6 an attribute, 7..8 a slot and 9 the operator
  // type. The variable edit comes before the test for operators, so a block without any can still
  // be changed.
  const size_t what = Pick(rng, 10);
  if (what < 3) return MutateVar(block, rng);
  if (block->ops_size() == 0) return false;
  proto::OpDesc* op = block->mutable_ops(static_cast<int>(Pick(rng, block->ops_size())));
  // feed and fetch are left alone most of the time: the mappers are the target.
  if ((op->type() == "feed" || op->type() == "fetch") && Pick(rng, 4) != 0) return false;
  if (what < 7) return MutateAttr(op, *block, rng);
  if (what < 9) return MutateSlots(op, *block, rng);
  return MutateOpType(op, rng);
}

// Bytes per element of a framework data type in the parameter file, 0 for the unknown ones.
int ParamWidth(int type) {
  // A type that lands in the default case, such as COMPLEX64 or SIZE_T, ends the walk over the
  // records in MutateParameterValue, as the start of the next record cannot be computed.
  switch (type) {
    case proto::VarType::BOOL:
    case proto::VarType::UINT8:
    case proto::VarType::INT8: return 1;
    case proto::VarType::INT16:
    case proto::VarType::FP16:
    case proto::VarType::BF16: return 2;
    case proto::VarType::INT32:
    case proto::VarType::FP32: return 4;
    case proto::VarType::INT64:
    case proto::VarType::FP64: return 8;
    default: return 0;
  }
}

// Overwrites one element of one parameter record with an extreme value of its type, leaving the
// records' layout as it is; false when no record could be walked to.
bool MutateParameterValue(uint8_t* params, size_t size, Rng& rng) {
  // Where one record's values start in the buffer, how many there are, and their type and width.
  // Offsets are counted from params.
  struct Data {
    size_t offset, count;
    int type, width;
  };
  std::vector<Data> found;
  size_t at = 0;
  // A record has 20 fixed bytes, then desc_size bytes of descriptor, then the values. With a
  // descriptor of 8 bytes, FP32 and dims {2, 3}, the values start at 28 and take 6 * 4 = 24 bytes,
  // so the next record starts at 52. The checks below keep at <= size, so the unsigned subtraction
  // cannot wrap.
  while (size - at >= 20) {
    uint64_t lod = 0;
    std::memcpy(&lod, params + at + 4, 8);
    int32_t desc_size = 0;
    std::memcpy(&desc_size, params + at + 16, 4);
    // The fixed offsets 16 and 20 are used only for records whose 8 bytes at offset 4 are zero. A
    // break ends the walk but keeps the records found so far. The sign of desc_size is tested
    // before the cast, which would turn a negative size into a huge one.
    if (lod != 0 || desc_size < 0 || static_cast<size_t>(desc_size) > size - at - 20) break;
    proto::VarType::TensorDesc desc;
    if (!desc.ParseFromArray(params + at + 20, desc_size)) break;
    const int width = ParamWidth(desc.data_type());
    uint64_t count = 1;
    for (int64_t d : desc.dims()) {
      // Dividing before multiplying keeps count at 2^32 or below, so count * width, with a width
      // of at most 8, stays within 64 bits. The test d != 0 avoids a division by zero. This exit
      // gives up the whole mutation, records already found included.
      if (d < 0 || (d != 0 && count > (uint64_t{1} << 32) / static_cast<uint64_t>(d))) return false;
      count *= static_cast<uint64_t>(d);
    }
    const size_t data = at + 20 + static_cast<size_t>(desc_size);
    if (width == 0 || count * width > size - data) break;
    // A record without elements is walked over but not listed, so the later pick of an element has
    // at least one to choose from.
    if (count > 0) found.push_back({data, static_cast<size_t>(count), desc.data_type(), width});
    at = data + static_cast<size_t>(count * width);
  }
  if (found.empty()) return false;
  const Data& record = found[Pick(rng, found.size())];
  // The element can lie at any byte offset, hence the memcpy calls below instead of a store
  // through a typed pointer.
  uint8_t* element = params + record.offset + Pick(rng, record.count) * record.width;
  const int64_t i = ExtremeInt(rng);
  const double f = ExtremeFloat(rng);
  switch (record.type) {
    case proto::VarType::FP32: {
      const float v = static_cast<float>(f);
      std::memcpy(element, &v, 4);
      break;
    }
    case proto::VarType::FP64: std::memcpy(element, &f, 8); break;
    // Every type but FP32 and FP64 takes the integer's leading bytes in memory, which on a
    // little-endian machine are its low ones. That includes FP16 and BF16, which get a raw bit
    // pattern: -1 is stored as 0xFFFF.
    default: std::memcpy(element, &i, static_cast<size_t>(record.width)); break;  // low bytes
  }
  return true;
}

}  // namespace

// Returns the new size of the input, or 0 if it could not be edited this way. Each return of 0
// happens before anything is written to data, so the caller can still hand the untouched input to
// libFuzzer's own mutation. data must have room for max_size bytes.
size_t MutateProgramInput(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  if (size < 4) return 0;
  size_t len = size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16;
  uint8_t options = data[3];
  // A length beyond the input is refused here, whereas the fuzz target cuts it to what is there.
  // Such inputs are left to the byte-level mutation.
  if (len > size - 4) return 0;
  proto::ProgramDesc program;
  if (!program.ParseFromArray(data + 4, static_cast<int>(len))) return 0;
  Rng rng(seed);
  // One mutation in six changes a parameter value and leaves the program alone.
  if (Pick(rng, 6) == 0 && MutateParameterValue(data + 4 + len, size - 4 - len, rng)) return size;
  // Aims at one to three edits. A failed try does not count as an edit, and the limit of 16 tries
  // ends the loop for programs that offer little to change, such as one without blocks.
  int edits = 1 + static_cast<int>(Pick(rng, 3));
  for (int tries = 0; edits > 0 && tries < 16; ++tries) {
    if (MutateOnce(&program, &options, rng)) --edits;
  }
  std::string bytes;
  // The partial form also writes messages whose required fields are unset, which the edits may
  // leave behind. The size must stay below 2^24 because the header has only three bytes for it;
  // the fourth holds the options.
  if (!program.SerializePartialToString(&bytes) || bytes.size() >= (size_t{1} << 24)) return 0;
  const size_t params = size - 4 - len;
  const size_t total = 4 + bytes.size() + params;
  if (total > max_size) return 0;
  // The parameter bytes move to their new place first (the program may have grown or shrunk).
  std::memmove(data + 4 + bytes.size(), data + 4 + len, params);
  // Copied only after the move above: a program that has grown would otherwise overwrite the first
  // parameter bytes. Both the move and the copy rely on len still being the old program length.
  std::memcpy(data + 4, bytes.data(), bytes.size());
  // The length is stored low byte first, as it was read: 70000 is 0x011170 and is written as 0x70,
  // 0x11, 0x01.
  data[0] = static_cast<uint8_t>(bytes.size());
  data[1] = static_cast<uint8_t>(bytes.size() >> 8);
  data[2] = static_cast<uint8_t>(bytes.size() >> 16);
  data[3] = options;
  return total;
}
