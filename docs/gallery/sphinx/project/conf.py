# The gallery's Sphinx page: Sphinx's default theme with mathrast_sphinx's
# defaults (maths at the theme's text size, 2x images in srcset), and red
# rules along the text baselines (_static/baselines.css).
project = "mathrast_sphinx"
extensions = ["mathrast_sphinx"]
html_theme = "alabaster"
html_static_path = ["_static"]
html_css_files = ["baselines.css"]
html_sidebars = {"**": []}
html_show_sourcelink = False
