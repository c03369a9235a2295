#pragma once

// Reading an upload as the fake service received it: the parts of a
// multipart body, byte for byte, and the entries of a ZIP archive sent in
// one of them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "watcher_fixtures.h"

namespace ravo::watcher::testing {

struct UploadPart {
    std::vector<std::string> headers;  // the header lines, as sent
    std::string name;                  // of Content-Disposition
    std::optional<std::string> file_name;
    std::string body;
};

// The exact bytes of a recorded multipart request ("bodyHex").
inline std::string recorded_bytes(const nlohmann::json& request) {
    std::string hex = request.value("bodyHex", std::string());
    EXPECT_FALSE(hex.empty()) << "the request has no multipart body";
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

// A parameter of the Content-Disposition line, taken up to its closing
// quote (a quote inside a name would end it early: the sender must escape it).
inline std::optional<std::string> disposition_parameter(std::string_view line, std::string_view key) {
    std::string open = "; " + std::string(key) + "=\"";
    auto at = line.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    at += open.size();
    auto end = line.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(at, end - at));
}

// The parts of a multipart/form-data request in the order they were sent.
// A body that does not follow the format fails the test.
inline std::vector<UploadPart> upload_parts(const nlohmann::json& request) {
    const std::string type = request["headers"].value("content-type", std::string());
    const std::string marker = "boundary=";
    auto b = type.find(marker);
    if (b == std::string::npos) {
        ADD_FAILURE() << "no boundary in " << type;
        return {};
    }
    const std::string delimiter = "--" + type.substr(b + marker.size());
    const std::string body = recorded_bytes(request);
    std::vector<UploadPart> parts;
    std::size_t at = body.find(delimiter);
    if (at != 0) {
        ADD_FAILURE() << "the body does not start with the boundary";
        return {};
    }
    for (;;) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) break;  // the closing delimiter
        if (body.compare(at, 2, "\r\n") != 0) {
            ADD_FAILURE() << "no line break after a boundary at " << at;
            return parts;
        }
        at += 2;
        auto head_end = body.find("\r\n\r\n", at);
        auto next = body.find("\r\n" + delimiter, at);
        if (head_end == std::string::npos || next == std::string::npos || head_end > next) {
            ADD_FAILURE() << "a part without headers or end at " << at;
            return parts;
        }
        UploadPart part;
        for (std::size_t line = at; line < head_end;) {
            auto eol = body.find("\r\n", line);
            if (eol > head_end) eol = head_end;
            part.headers.push_back(body.substr(line, eol - line));
            line = eol + 2;
        }
        if (!part.headers.empty() && part.headers[0].starts_with("Content-Disposition: form-data")) {
            part.name = disposition_parameter(part.headers[0], "name").value_or("");
            part.file_name = disposition_parameter(part.headers[0], "filename");
        }
        part.body = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(part));
        at = next + 2;
    }
    return parts;
}

// "name" or "name:filename" of each part, in order.
inline std::vector<std::string> part_names(const std::vector<UploadPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.file_name ? p.name + ":" + *p.file_name : p.name);
    return out;
}

inline std::string part_body(const std::vector<UploadPart>& parts, std::string_view name) {
    for (const auto& p : parts)
        if (p.name == name) return p.body;
    return "<absent>";
}

// The entries of a ZIP archive held in memory, by name, with their contents.
inline std::map<std::string, std::string> zip_entries(const std::string& archive) {
    std::map<std::string, std::string> out;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (za == nullptr) {
        ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&error);
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return out;
    }
    zip_error_fini(&error);
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        std::string content(static_cast<std::size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (f == nullptr || zip_fread(f, content.data(), content.size()) != static_cast<zip_int64_t>(content.size()))
            ADD_FAILURE() << "cannot read entry " << st.name;
        if (f) zip_fclose(f);
        out[st.name] = std::move(content);
    }
    zip_close(za);
    return out;
}

// The upload of a replay on the 7-key fixture beatmap, as the service
// receives it: the token, the parts in the form's order (files first, then
// the text fields), the replay byte for byte and an archive of the beatmap's
// folder, whose one file is the fixture as is.
inline void expect_seven_key_upload(const nlohmann::json& request, std::string_view token,
                                    std::string_view replay_name, std::string_view replay_bytes,
                                    std::string_view resolution) {
    EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer " + std::string(token));
    const std::string type = request["headers"].value("content-type", "");
    EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    const auto parts = upload_parts(request);
    const std::vector<std::string> want = {"replay:" + std::string(replay_name),
                                           "mapset:HTT - Gohan wa Okazu _S.Star_s 7K Another.osz",
                                           "beatmapMd5",
                                           "replayOriginalName",
                                           "resolution",
                                           "beatmapId",
                                           "beatmapSetId"};
    EXPECT_EQ(part_names(parts), want);
    EXPECT_EQ(part_body(parts, "replay"), replay_bytes);
    EXPECT_EQ(part_body(parts, "beatmapMd5"), seven_key_beatmap.md5);
    EXPECT_EQ(part_body(parts, "replayOriginalName"), replay_name);
    EXPECT_EQ(part_body(parts, "resolution"), resolution);
    EXPECT_EQ(part_body(parts, "beatmapId"), "294291");
    EXPECT_EQ(part_body(parts, "beatmapSetId"), "113273");
    const auto entries = zip_entries(part_body(parts, "mapset"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, seven_key_beatmap.file);
    EXPECT_EQ(entries.begin()->second, read_file_text(fixture_path("beatmaps", seven_key_beatmap.file)));
}

}  // namespace ravo::watcher::testing
