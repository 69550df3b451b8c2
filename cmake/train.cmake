# train: the feature and target generator for training, and the tests that tie
# the training code to the library (parity of the network, quality of the
# built-in model).

add_executable(quelnix-mkfeatures tools/quelnix-mkfeatures.cpp)
target_link_libraries(quelnix-mkfeatures PRIVATE quelnix_static)
