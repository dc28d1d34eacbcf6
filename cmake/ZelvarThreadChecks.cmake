# Loop-thread checks (net::EventLoop::AssertInLoopThread) in every build
# type but Release: tests, sanitizer and fuzz builds abort on a loop-only
# call made off the loop thread; the benchmark and package builds (Release)
# compile the checks out.
add_compile_definitions(ZELVAR_CHECK_THREADS=$<IF:$<CONFIG:Release>,0,1>)
