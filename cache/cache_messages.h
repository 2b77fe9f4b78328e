// The messages a cached start ends with; texts with "%ls" carry their own line feed.
#pragma once

constexpr char MESSAGE_NO_CACHE_RECORD[] = "Error, attached data names no cache.";
constexpr char MESSAGE_NO_CACHE_LOCATION[] = "Error, couldn't find the local application data directory.";
constexpr char MESSAGE_CACHE_NOT_CREATED[] = "Error, couldn't create the cache directory '%ls'.\n";
constexpr char MESSAGE_CACHE_ENTRY_BLOCKED[] = "Error, the cache holds something else at '%ls'.\n";
constexpr char MESSAGE_BUILD_NOT_TAKEN[] = "Error, couldn't take the cached build '%ls'.\n";
