/*
 * Registers the addon with Node, its exports filled by VeltraCore::Init.
 */
#include "veltra_core.hpp"

#include <napi.h>

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
    return veltra_addon::VeltraCore::Init(env, exports);
}

} // namespace

NODE_API_MODULE(vcoreapi, InitAll)
