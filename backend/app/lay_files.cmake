# Copies backend/static and backend/legal into the backend's folder; a
# folder that does not exist (yet) is skipped.
foreach(folder static legal)
  if(EXISTS ${SOURCE}/${folder})
    file(GLOB files ${SOURCE}/${folder}/*)
    file(MAKE_DIRECTORY ${DEST}/${folder})
    foreach(f ${files})
      if(NOT IS_DIRECTORY ${f})
        get_filename_component(name ${f} NAME)
        file(COPY_FILE ${f} ${DEST}/${folder}/${name} ONLY_IF_DIFFERENT)
      endif()
    endforeach()
  endif()
endforeach()
