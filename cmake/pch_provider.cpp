// Nothing of its own: the target that holds this file only precompiles the
// headers that the targets of its flags reuse (cmake/compile_speed.cmake).
