#pragma once
// The system's pass lists and the registration of its own passes with the optimisation layer's
// global registry (onnx::optimization::GetGlobalPassRegistry()).

#include <string>
#include <vector>

namespace tarvel2onnx {

// The list the Python optimize function hands to OptimizeOnnxFile (twelve names).
std::vector<std::string> MakeDefaultPassList();
// The list the converter's optimisation step runs (twelve names, ending with
// "eliminate_unused_initializer").
std::vector<std::string> MakeConverterPassList();

// Registers the eight own passes, in the file driver's order: fuse_constant_reshape,
// fuse_constant_unsqueeze, fuse_tarvel_conv_bias, fuse_unsqueeze_conv2d_squeeze,
// eliminate_non_transpose, fuse_constant_cast, replace_mul_to_identity, replace_add_to_identity.
// Each call replaces the registry's objects of these names with fresh ones; the registry lists
// each name once, however often the passes are registered.
void RegisterOwnPasses();
// Registers the first six of them (the converter's optimisation step).
void RegisterConverterOwnPasses();

}  // namespace tarvel2onnx
