// A generator for a mapper class written by a test, to register under any operator name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/mapper.h"
#include "core/registry.h"

template <typename MapperClass>
class MapperGenerator : public tarvel2onnx::Generator {
 public:
  // class_name: the name the created mappers carry (their _class_name).
  explicit MapperGenerator(std::string class_name) : _class_name(std::move(class_name)) {}
  tarvel2onnx::Mapper* Instantiate(const tarvel2onnx::ProgramParser* p,
                                   tarvel2onnx::OnnxHelper* helper, int32_t block,
                                   int32_t op) override {
    auto* mapper = new MapperClass(p, helper, block, op);
    mapper->_class_name = _class_name;
    return mapper;
  }

 private:
  std::string _class_name;
};
