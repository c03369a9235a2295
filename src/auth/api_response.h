#pragma once

#include <optional>
#include <string_view>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace ravo::auth {

// The service's envelope around every JSON answer of its REST API. For
// most payloads "data" is required (absent or null fails the decoding).
template <class T>
struct ApiResponse {
    T data{};
};

// The form the three sign-in payloads use: "data" absent or null means no
// payload, and the caller decides what that means.
template <class T>
struct OptionalApiResponse {
    std::optional<T> data;
};

// Decodes a whole response body as the envelope and gives its payload. Any
// decoding failure is the `http` error "error decoding response body"; the
// reader's own diagnostic is not shown to anyone.
template <class T>
Result<T> decode_api_response(std::string_view body) {
    auto envelope = json::parse<ApiResponse<T>>(body);
    if (!envelope) return std::unexpected(http::decode_error());
    return std::move(envelope->data);
}

template <class T>
Result<std::optional<T>> decode_optional_api_response(std::string_view body) {
    auto envelope = json::parse<OptionalApiResponse<T>>(body);
    if (!envelope) return std::unexpected(http::decode_error());
    return std::move(envelope->data);
}

}  // namespace ravo::auth

template <class T>
struct ravo::json::Record<ravo::auth::ApiResponse<T>> {
    using R = ravo::auth::ApiResponse<T>;
    static constexpr std::string_view name = "ApiResponse";
    static constexpr auto fields = std::make_tuple(json::required("data", &R::data));
};

template <class T>
struct ravo::json::Record<ravo::auth::OptionalApiResponse<T>> {
    using R = ravo::auth::OptionalApiResponse<T>;
    static constexpr std::string_view name = "ApiResponse";
    static constexpr auto fields = std::make_tuple(json::optional("data", &R::data));
};
