# cmake -DOUTPUT=FILE -DINPUTS="a;b;..." -P ConcatFiles.cmake
# Writes the inputs one after the other into OUTPUT (the status pages' script from its parts).
set(joined "")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" text)
  string(APPEND joined "${text}")
endforeach()
file(WRITE "${OUTPUT}" "${joined}")
