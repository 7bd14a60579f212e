// SPDX-License-Identifier: Apache-2.0
// Board hook run first at every start; other boards may give it a body.
#pragma once

void custom_startup(void);
