// A terminal file that reaches into the files.
#  include "files/sftp_client.hpp"
