# The test project of tests/sphinx_test.py: inline, display, numbered and
# failing maths through mathrast_sphinx. The test gives mathrast_command and
# other settings with -D.
project = "mathrast_sphinx test"
extensions = ["mathrast_sphinx"]
math_number_all = False
html_theme = "alabaster"
