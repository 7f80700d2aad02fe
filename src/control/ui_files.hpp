// The control page's files, compiled into the program from ui/.
#pragma once

#include <span>
#include <string_view>

struct EmbeddedFile {
    std::string_view path;  // "/index.html"
    std::string_view contentType;
    std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();
