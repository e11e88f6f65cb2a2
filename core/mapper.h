#pragma once
// Mapper: base class of every operator mapper. One mapper object converts one framework operator
// (operator op_idx of block block_idx) into ONNX nodes appended to the graph's OnnxHelper.
//
// How to write a mapper
// ---------------------
// Including "core/mapper.h" brings in everything a mapper needs: ProgramParser/TensorMeta,
// OnnxHelper with its builders, SetNodeAttribute, GetOnnxDtype, MapperRegistry and
// REGISTER_MAPPER.
//
//   namespace tarvel2onnx {
//
//   class LeakyReluMapper : public Mapper {
//    public:
//     LeakyReluMapper(const ProgramParser* p, OnnxHelper* helper, int32_t block_id, int32_t op_id)
//         : Mapper(p, helper, block_id, op_id) {
//       GetAttr("alpha", &alpha_);          // attributes are read once, in the constructor
//     }
//     // Lowest opset this operator converts at; -1 (after an ErrorStream line saying why) when
//     // it cannot be converted as configured. Announce a raised minimum with
//     //   return RequireOpset(verbose, 13);
//     int32_t MinimumOpset(bool verbose) override { return 7; }
//     // One body per opset at which the graph changes; higher opsets fall down the chain
//     // Opset19 -> Opset18 -> ... -> Opset7 to the nearest override.
//     void Opset7() override {
//       std::vector<TensorMeta> x = GetInput("X");
//       std::vector<TensorMeta> out = GetOutput("Out");
//       auto node = _onnx_helper->NewNode("LeakyRelu", {x[0].tensor_name}, {out[0].tensor_name});
//       SetNodeAttribute(node, "alpha", alpha_);
//     }
//
//    private:
//     float alpha_ = 0.02f;  // the framework's default, kept if the attribute holds a variable
//   };
//
//   REGISTER_MAPPER(leaky_relu, LeakyReluMapper)
//
//   }  // namespace tarvel2onnx
//
// A mapper with no attribute to read inherits the constructor instead: `using Mapper::Mapper;`.
//
// Rules: the operator's outputs must be produced under their framework names by the last nodes;
// intermediate tensors take names from MapperRegistry::Instance()->UniqueName(prefix) (directly
// or through the OnnxHelper builders). A body may choose its graph by _export_opset and by
// _target_backend. Never index past a list or an axis out of range in a body: refuse in
// MinimumOpset (ErrorStream line + return -1) instead.

#include <cstdint>
#include <string>
#include <vector>

#include "core/onnx_helper.h"
#include "core/opset_limits.h"
#include "core/registry.h"
#include "common/logger.h"
#include "parser/program_parser.h"

namespace tarvel2onnx {

// The ONNX opset of the current conversion: 7 at load, written by each conversion's opset choice
// and kept until the next one.
extern int32_t _export_opset;

// "Requires the minimal opset version of <opset>."
std::string MinimalOpsetText(const int32_t& opset);
// start, start + 1, ..., end - 1; fatal "In arrange(), end must be greater than start." when
// start >= end.
std::vector<int64_t> arrange(int64_t start, int64_t end);
// Fatal with message unless condition holds.
void CheckOrAbort(bool condition, const std::string& message);

class Mapper {
 public:
  Mapper(const ProgramParser* parser, OnnxHelper* helper, int32_t block_id, int32_t op_id,
         std::string name = "");
  virtual ~Mapper();

  // Virtual operations in slot order.
  virtual void SetExperimentalFlag() { _experimental = true; }
  virtual bool GetExperimentalFlag() { return _experimental; }
  virtual int32_t MinimumOpset(bool /*verbose*/) { return kMinOpset; }
  virtual bool GetCustomMode() { return _custom_mode; }
  // Fatal "Operator <framework type> doesn't support export as custom operator.": a registered
  // operator cannot be exported as a custom operator.
  virtual void EmitCustomOp();
  virtual void Opset19() { Opset18(); }
  virtual void Opset18() { Opset17(); }
  virtual void Opset17() { Opset16(); }
  virtual void Opset16() { Opset15(); }
  virtual void Opset15() { Opset14(); }
  virtual void Opset14() { Opset13(); }
  virtual void Opset13() { Opset12(); }
  virtual void Opset12() { Opset11(); }
  virtual void Opset11() { Opset10(); }
  virtual void Opset10() { Opset9(); }
  virtual void Opset9() { Opset8(); }
  virtual void Opset8() { Opset7(); }
  // Fatal: the chain reached the base body, so no override covers the export opset.
  virtual void Opset7();

  // Converts the operator at _export_opset (fatal outside [7, 19]); EmitCustomOp in custom mode.
  void ConvertByOpset();

  // Log streams, prefixed "[ERROR][Tarvel2ONNX] [<type>: <first output>]" and so on. The info
  // stream prints only when verbose is true and _export_opset < level.
  Logger ErrorStream();
  Logger WarningStream();
  Logger InfoStream(const bool& verbose, const int32_t& level);
  // A raised minimum opset: logs "Requires the minimal opset version of <opset>." on the info
  // stream (verbose, export opset below it) and returns the opset, for MinimumOpset answers.
  int32_t RequireOpset(bool verbose, int32_t opset) {
    InfoStream(verbose, opset) << MinimalOpsetText(opset) << std::endl;
    return opset;
  }

  bool _custom_mode = false;
  std::string _custom_type;
  std::string _target_backend;
  bool _experimental = false;
  const ProgramParser* _program_parser = nullptr;
  OnnxHelper* _onnx_helper = nullptr;
  int32_t _block_index = 0;
  int32_t _op_index = 0;
  std::string _class_name;

 protected:
  // Shorthands for the parser queries about this operator.
  const framework::proto::OpDesc& GetOpDesc() const {
    return _program_parser->GetOperator(_block_index, _op_index);
  }
  std::vector<TensorMeta> GetInput(const std::string& name) const {
    return _program_parser->GetOpInputs(_block_index, _op_index, name);
  }
  std::vector<TensorMeta> GetOutput(const std::string& name) const {
    return _program_parser->GetOpOutputs(_block_index, _op_index, name);
  }
  bool HasInput(const std::string& name) const {
    return _program_parser->InputExists(_block_index, _op_index, name);
  }
  bool HasOutput(const std::string& name) const {
    return _program_parser->OutputExists(_block_index, _op_index, name);
  }
  bool HasAttr(const std::string& name) const {
    return _program_parser->AttrExists(GetOpDesc(), name);
  }
  bool IsAttrVar(const std::string& name) const {
    return _program_parser->AttrIsVariable(_block_index, _op_index, name);
  }
  template <typename T>
  void GetAttr(const std::string& name, T* value) const {
    _program_parser->GetAttrValue(GetOpDesc(), name, value);
  }
  // An attribute that later framework versions added and always write: a program of an older
  // version lacks it, and the member then takes the framework's default.
  template <typename T, typename D>
  void GetAttrOr(const std::string& name, T* value, const D& framework_default) const {
    if (HasAttr(name)) {
      GetAttr(name, value);
    } else {
      *value = framework_default;
    }
  }

 private:
  // "<type>: <first argument of the first output slot>"
  std::string StreamName() const;
};

}  // namespace tarvel2onnx
