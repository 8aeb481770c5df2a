import sys

from velder_desktop import main

sys.exit(main())
