// What libkvalt.so lends the kvalt command beyond the public headers: the
// functions marked KVALT_COMMAND_API are exported under the version node
// KVALT_PRIVATE (src/kit/exports.map), which is no part of the library's ABI.
#pragma once

// Only the functions the command calls carry it: the test ExportedSymbols
// holds the node to exactly what the command imports, so that nothing else
// of the library's inside is reachable from a host.
#define KVALT_COMMAND_API __attribute__((visibility("default")))
