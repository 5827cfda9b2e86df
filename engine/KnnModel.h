#pragma once

// The embedded kNN search model "kesta_knn": per query row the 8 bank rows of smallest squared distance.
// Inputs "q" {f, d}, "bank" {n, d}, "bank_norms" {n} (squared row norms); outputs "dist" {f, 8} (the
// distance minus |q|^2, ascending) and "idx" {f, 8} (int64 row numbers).
#include "engine/OrtApi.h"

#include <array>
#include <cstddef>

namespace talmira
{
constexpr std::size_t kKnnModelSize = 307;
extern const std::array<unsigned char, kKnnModelSize> kKnnModel;

// A session over the embedded model with the given intra-op thread count; throws Ort::Exception.
Ort::Session makeKnnSession(Ort::Env& env, int threads);
} // namespace talmira
