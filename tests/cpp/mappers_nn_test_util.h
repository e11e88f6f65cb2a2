/*
 * Assembles a ProgramDesc with a single block through chained calls and hands the test a
 * ProgramParser over a copy of it. The constructor creates block 0 and its first operator, and Op
 * moves the current-operator pointer on to a new one, so an operator's slots and attributes must
 * be set before the next Op call. Variables belong to the block and can be declared anywhere in
 * the chain. Parser comes last, because it copies the program as it stands at that moment.
 */
#pragma once
// Builds a one-block framework program in memory for mapper unit tests: variables with dims and
// types, operators with their slots and typed attributes, then a ProgramParser over it. Slot and
// attribute calls apply to the operator added last.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parser/program_parser.h"

namespace nntest {

namespace proto = tarvel2onnx::framework::proto;

class OneOpProgram {
 public:
  explicit OneOpProgram(const std::string& op_type) {
    program_ = std::make_shared<proto::ProgramDesc>();
    block_ = program_->add_blocks();
    block_->set_idx(0);
    block_->set_parent_idx(-1);
    op_ = block_->add_ops();
    op_->set_type(op_type);
  }

  // Appends another operator (index 1, 2, ...) and makes it the current one.
  OneOpProgram& Op(const std::string& op_type) {
    op_ = block_->add_ops();
    op_->set_type(op_type);
    return *this;
  }

  OneOpProgram& Var(const std::string& name, std::vector<int64_t> dims, int32_t dtype = 5) {
    auto* var = block_->add_vars();
    var->set_name(name);
    var->mutable_type()->set_type(proto::VarType::DENSE_TENSOR);
    auto* tensor = var->mutable_type()->mutable_lod_tensor()->mutable_tensor();
    tensor->set_data_type(static_cast<proto::VarType::Type>(dtype));
    for (int64_t d : dims) tensor->add_dims(d);
    return *this;
  }
  // Adds a new slot entry with one argument. Two calls with the same slot name give two entries,
  // not one entry with two arguments.
  OneOpProgram& Input(const std::string& slot, const std::string& arg) {
    auto* var = op_->add_inputs();
    var->set_parameter(slot);
    var->add_arguments(arg);
    return *this;
  }
  OneOpProgram& Output(const std::string& slot, const std::string& arg) {
    auto* var = op_->add_outputs();
    var->set_parameter(slot);
    var->add_arguments(arg);
    return *this;
  }
  OneOpProgram& Ints(const std::string& name, const std::vector<int32_t>& values) {
    auto* attr = NewAttr(name, proto::INTS);
    for (int32_t v : values) attr->add_ints(v);
    return *this;
  }
  OneOpProgram& Int(const std::string& name, int32_t value) {
    NewAttr(name, proto::INT)->set_i(value);
    return *this;
  }
  OneOpProgram& Floats(const std::string& name, const std::vector<float>& values) {
    auto* attr = NewAttr(name, proto::FLOATS);
    for (float v : values) attr->add_floats(v);
    return *this;
  }
  OneOpProgram& String(const std::string& name, const std::string& value) {
    NewAttr(name, proto::STRING)->set_s(value);
    return *this;
  }
  // An attribute whose value the named variable supplies.
  OneOpProgram& VarAttr(const std::string& name, const std::string& variable) {
    NewAttr(name, proto::VAR)->set_var_name(variable);
    return *this;
  }

  std::unique_ptr<tarvel2onnx::ProgramParser> Parser() const {
    auto parser = std::make_unique<tarvel2onnx::ProgramParser>();
    // The parser gets its own copy, so later calls on the builder do not reach it. The program
    // must be in place before the two indexing calls.
    parser->_program = std::make_shared<proto::ProgramDesc>(*program_);
    parser->IndexBlockVariables();
    parser->IndexBlockOperators();
    return parser;
  }

 private:
  // Sets the name and type tag; the caller must fill the value field that matches the type.
  proto::OpDesc::Attr* NewAttr(const std::string& name, proto::AttrType type) {
    auto* attr = op_->add_attrs();
    attr->set_name(name);
    attr->set_type(type);
    return attr;
  }

  // Owns the message that block_ and op_ point into. A copied builder shares this same program, so
  // edits through either copy show in both.
  std::shared_ptr<proto::ProgramDesc> program_;
  proto::BlockDesc* block_ = nullptr;
  proto::OpDesc* op_ = nullptr;
};

}  // namespace nntest
