// SPDX-FileCopyrightText: 2026 The libkro authors
// SPDX-License-Identifier: MIT
// Tests of the table of request ids: against a map, under random adds and
// removes that make probe chains cross each other and the end of the array.
#include "patterns/id_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

TEST(IdTable, AgreesWithAMapUnderRandomAddsAndRemoves) {
    std::mt19937 rng(5);
    std::vector<int> values(4096);
    for (uint32_t spread : {16u, 1000u, 0xffffffffu}) {
        SCOPED_TRACE(spread);
        kro::IdTable<int> table;
        std::map<uint32_t, int*> model;
        for (int step = 0; step < 200000; ++step) {
            uint32_t id = spread == 0xffffffffu ? static_cast<uint32_t>(rng())
                                                : static_cast<uint32_t>(rng() % spread);
            if (model.count(id) == 0 && rng() % 3 != 0 && model.size() < values.size()) {
                int* v = &values[model.size()];
                table.add(id, v);
                model[id] = v;
            } else {
                table.remove(id);
                model.erase(id);
            }
            ASSERT_EQ(table.size(), model.size());
            if (step % 97 == 0) {
                for (auto& [key, value] : model) ASSERT_EQ(table.find(key), value) << key;
                size_t seen = 0;
                table.each([&](int*) { ++seen; });
                ASSERT_EQ(seen, model.size());
            }
            uint32_t probe = static_cast<uint32_t>(rng());
            ASSERT_EQ(table.find(probe), model.count(probe) ? model[probe] : nullptr);
        }
    }
}

// Consecutive ids, as a socket hands them out, with the oldest ones
// removed as their replies come.
TEST(IdTable, KeepsConsecutiveIdsAsTheyComeAndGo) {
    kro::IdTable<int> table;
    int value = 0;
    for (uint32_t id = 0xfffffff0u; id != 0x2000u; ++id) {
        table.add(id, &value);
        if (table.size() > 1000) table.remove(id - 1000);
        ASSERT_EQ(table.find(id), &value);
        ASSERT_EQ(table.find(id - 1000), nullptr);
    }
    EXPECT_EQ(table.size(), 1000u);
}

}  // namespace
