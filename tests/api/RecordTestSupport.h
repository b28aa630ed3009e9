// Small helpers for the record tests: read a JSON text as a record, and check
// that reading fails with the JSON library's exception of the given id whose
// text contains a fragment.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

template <typename T>
T readAs(const char* text) {
    return nlohmann::json::parse(text).get<T>();
}

// Reads as the JSON text, reads the written form back: what a page receives
// after the worker handed the record on.
template <typename T>
T roundTrip(const char* text) {
    const nlohmann::json written = readAs<T>(text);
    return written.get<T>();
}

template <typename T>
void expectReadError(const char* text, int id, const std::string& fragment) {
    SCOPED_TRACE(text);
    try {
        readAs<T>(text);
        ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(e.id, id) << e.what();
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}
