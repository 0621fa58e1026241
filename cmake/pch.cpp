// The translation unit behind each shared precompiled header (cmake/dependencies.cmake).
