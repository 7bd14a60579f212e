#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on a tracked C or C++ source that .clang-format would change, naming the file and line.
# The chip header is generated from the SVD and left as its generator writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.c' ':!hw/stm32h743.h' | xargs -0 clang-format --dry-run -Werror
